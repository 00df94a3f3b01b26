/*
 * Builds a JavaScript call from a function name and pre-written arguments and hands it to the
 * launcher's callback; ask answers empty without calling when callback or context is null or the
 * silenced flag is set.
 */
#include "zun/page.hpp"

#include "common/utf.hpp"

namespace zun {

Page::Page(zun_page_callback callback, void* context,
           std::shared_ptr<const std::atomic<bool>> silenced)
    : callback_(callback), context_(context), silenced_(std::move(silenced)) {}

// Arguments go in verbatim: f with "1" and "2" gives f(1,2) || ''.
std::string Page::expression(std::string_view function, const std::vector<std::string>& args) {
  std::string e(function);
  e += '(';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) e += ',';
    e += args[i];
  }
  e += ") || ''";
  return e;
}

std::string Page::text(std::string_view utf8) {
  return utf::js_string_literal(utf8);
}

std::string Page::ask(std::string_view function, const std::vector<std::string>& args) {
  if (!callback_ || !context_) return {};
  if (silenced_ && silenced_->load(std::memory_order_acquire)) return {};
  const std::string e = expression(function, args);
  const char* answer = callback_(context_, e.c_str());
  return answer ? std::string(answer) : std::string();
}

}  // namespace zun
