// Fuzz target: the command text ("name|argument") the page sends to the bridge, dispatched to the
// real handlers. Input: the command, optionally followed by a NUL byte and the page's answer to
// every question (the exe info of "login"; "execute" gets no server-list URL and ends there).
#include "fuzz_support.hpp"
#include "page_expression.hpp"
#include "zun/launcher.hpp"
#include "zun/log.hpp"

#include <cstring>

namespace {

std::string g_answer;

// The page (asked only with a context, hence the non-null one): checks the question's shape;
// "execute" is served no server-list URL, so nothing is fetched and no game is started.
const char* page(void* context, const char* expression) {
  if (!fuzz::well_formed_page_question(expression)) std::abort();
  if (std::strncmp(expression, "l2w_getExeInfo(", 15) == 0)
    return static_cast<std::string*>(context)->c_str();
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    zun::set_log_sink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  static zun::CLauncher launcher(page, &g_answer);
  fuzz::Input in(data, size);
  const std::string command(in.until_nul());
  g_answer.assign(in.rest());
  launcher.user_id.clear();
  launcher.game_folder.clear();
  launcher.dispatch(command);
  // "login|x" stores x as the user id.
  if (command.rfind("login|", 0) == 0 && launcher.user_id != command.substr(6)) std::abort();
  return 0;
}
