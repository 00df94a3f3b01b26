/*
 * Registers TestAPI_Impl's functions with the bridge in one static table built on first use. echo
 * and error each back both the sync and the async entry, so the two entries differ only in the
 * call kind the bridge applies. The failing functions report nothing themselves; they just throw
 * std::runtime_error carrying the page's text.
 */
#include "api/test_api.hpp"

#include "common/error.hpp"

#include <stdexcept>

using bridge::CallKind;

const bridge::FunctionTable& TestAPI_Impl::functions() {
  static const bridge::FunctionTable table = {
      bridge::fn("test.alert_noresult", "str", "", CallKind::noresult,
                 &TestAPI_Impl::alert_noresult),
      bridge::fn("test.echo_sync", "str", "", CallKind::sync, &TestAPI_Impl::echo),
      bridge::fn("test.echo_async", "str", "", CallKind::async, &TestAPI_Impl::echo),
      bridge::fn("test.error_noresult", "str", "", CallKind::noresult,
                 &TestAPI_Impl::error_noresult),
      bridge::fn("test.error_sync", "str", "", CallKind::sync, &TestAPI_Impl::error),
      bridge::fn("test.error_async", "str", "", CallKind::async, &TestAPI_Impl::error),
      bridge::fn("test.bug1", "", "", CallKind::noresult, &TestAPI_Impl::bug1),
  };
  return table;
}

void TestAPI_Impl::alert_noresult(const std::string& str) {
  // The text goes through bridge::quoted before it is spliced into the script, so str appears as a
  // string argument rather than as script code.
  run_script("alert(" + bridge::quoted(str) + ")");
}

std::string TestAPI_Impl::echo(const std::string& str) {
  return str;
}

void TestAPI_Impl::error_noresult(const std::string& str) {
  // The exception's what() text is exactly str.
  throw std::runtime_error(str);
}

std::string TestAPI_Impl::error(const std::string& str) {
  throw std::runtime_error(str);
}

void TestAPI_Impl::bug1() {
  // The name is fetched and then thrown away; the call has no other effect here.
  std::string name = common::system_category().name();
  (void)name;
}
