// Questions to the launcher's page: each is one JavaScript expression calling a page function
// whose name begins with "l2w_", of the form name(arguments) || ''. Texts are written as
// JavaScript string literals with escapes, so text from the game or a server cannot change what
// the expression does.
//
// Used on the bridge thread only.
#pragma once

#include "zun/zun.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zun {

class Page {
 public:
  // `silenced`, when set, makes every later question answer "" without calling the launcher
  // (set when a shutdown gave up waiting for the bridge thread).
  Page(zun_page_callback callback, void* context,
       std::shared_ptr<const std::atomic<bool>> silenced = {});

  // Builds the expression for `function` with the written arguments and asks it. Returns the
  // page's answer (UTF-8 bytes, as the launcher gave them); "" when no callback is registered.
  std::string ask(std::string_view function, const std::vector<std::string>& args = {});

  static std::string expression(std::string_view function, const std::vector<std::string>& args);

  // Argument forms.
  static std::string text(std::string_view utf8);
  static std::string number(std::int64_t value) { return std::to_string(value); }

 private:
  zun_page_callback callback_;
  void* context_;
  std::shared_ptr<const std::atomic<bool>> silenced_;
};

}  // namespace zun
