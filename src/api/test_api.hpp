// `TestAPI_Impl`, the page module behind launcher.test: one echo and one failing function per
// call kind, an alert, and bug1. It exercises the script bridge from the built-in test page and
// from the tests; it keeps no state.
#pragma once

#include "bridge/api.hpp"

#include <string>

class TestAPI_Impl : public bridge::api_base<TestAPI_Impl> {
 public:
  static const bridge::FunctionTable& functions();
  static bridge::ModuleSpec spec() { return bridge::module_spec<TestAPI_Impl>("TestAPI_Impl"); }

  // Runs alert("<str>") in the main frame.
  void alert_noresult(const std::string& str);
  // Return str unchanged.
  std::string echo(const std::string& str);
  // Fail with a std::runtime_error whose text is str.
  [[noreturn]] void error_noresult(const std::string& str);
  [[noreturn]] std::string error(const std::string& str);
  // Asks the system category for its name and discards it.
  void bug1();
};
