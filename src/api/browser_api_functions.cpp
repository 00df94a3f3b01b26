/*
 * Implements the host's page-function module. The constructor wires a DownloadManager to
 * process-wide hooks: UI posting, the cookie provider, the user agent and a console warning on
 * cancel. functions() builds the name-to-handler table the bridge dispatches through. Most
 * handlers forward to free functions of api. download_to resolves the file name under the game
 * root, then hands the call's completion to the download's end. restart raises the bridge's flag
 * and closes the main window on the UI thread.
 */
#include "api/browser_api_functions.hpp"

#include "api/fingerprint.hpp"
#include "api/host_functions.hpp"
#include "api/main_window.hpp"
#include "api/page_path.hpp"
#include "bridge/flags.hpp"
#include "bridge/ui_thread.hpp"
#include "common/error.hpp"

namespace api {

namespace {
// Run as page script when a new download cancels the active one, so the page's console records the
// cancel.
constexpr char kCancelWarning[] = "console.log('WARNING: canceling URL request')";
}

BrowserAPIFunctions_Impl::BrowserAPIFunctions_Impl(const bridge::ModuleContext& context)
    : root_(context.game_root) {
  DownloadManager::Hooks hooks;
  hooks.post_to_ui = [](std::function<void()> task) { bridge::post_to_ui(std::move(task)); };
  // With no cookie provider installed, the download still goes ahead, given an empty cookie set.
  hooks.cookies = [](const std::string& url, CookiesReady ready) {
    const CookieProvider& provider = cookie_provider();
    if (provider) {
      provider(url, std::move(ready));
    } else {
      ready({});
    }
  };
  hooks.on_cancel_active = [this] { run_script(kCancelWarning); };
  hooks.user_agent = download_user_agent();
  downloads_ = std::make_unique<DownloadManager>(std::move(hooks));
}

BrowserAPIFunctions_Impl::~BrowserAPIFunctions_Impl() = default;

const bridge::FunctionTable& BrowserAPIFunctions_Impl::functions() {
  using M = BrowserAPIFunctions_Impl;
  using bridge::CallKind;
  // Built once on first use and shared by every instance; each CallKind tells the dispatcher how
  // to answer: sync returns the value, noresult answers nothing, async serves ini.get.
  static const bridge::FunctionTable table = {
      bridge::fn("file.download_to", "URL, fileName", "Download URL to file", CallKind::sync,
                 &M::download_to),
      bridge::fn("os_id", "", "Returns promise of a string which is unique to OS", CallKind::sync,
                 &M::os_id),
      bridge::fn("fingerprint", "", "System fingerprint", CallKind::sync, &M::fingerprint),
      bridge::fn("restart", "", "Restarts launcher", CallKind::noresult, &M::restart),
      bridge::fn("run_client", "filePath", "Run file with given path", CallKind::noresult,
                 &M::run_client),
      bridge::fn("cli.getNamedArgValue", "arg", "Returns command line named argument value",
                 CallKind::sync, &M::cli_get_named_arg_value),
      bridge::fn("cli.hasNamedArg", "arg", "Returns true if command line has named argument",
                 CallKind::sync, &M::cli_has_named_arg),
      bridge::fn("cli.getArguments", "", "Returns an array of all arguments", CallKind::sync,
                 &M::cli_get_arguments),
      bridge::fn("ini.get", "app, key",
                 "Returns a string value of launcher.ini settings for [app] key=value",
                 CallKind::async, &M::ini_get),
  };
  return table;
}

void BrowserAPIFunctions_Impl::shutdown() {
  downloads_->shutdown();
}

void BrowserAPIFunctions_Impl::download_to(const std::string& url, const std::string& file_name) {
  // Any running download is canceled first, even when the new target turns out to be refused
  // below.
  downloads_->cancel_active();
  boost::system::error_code ec;
  // Both the absolute target under root_ and the page-relative form must resolve; either failure
  // throws with step "file.open", so no download starts.
  const auto target = resolve_page_path(root_, file_name, PathUse::write, ec);
  if (!target) common::throw_error(ec, "file.open");
  const auto rel = page_relative_path(file_name, ec);
  if (!rel) common::throw_error(ec, "file.open");

  // The answer comes from the download's end, never from inside start (it is posted), so the
  // completion can be taken over once start has succeeded; a failing start throws instead and
  // the dispatcher rejects the call as usual.
  auto completion = std::make_shared<bridge::CompletionRef>();
  // The holder is filled only after start returns, so a result reported while it is still empty is
  // dropped by the callback.
  downloads_->start(url, root_, *rel, [completion](const boost::system::error_code& result) {
    if (*completion) (*completion)->fail_code(result);
  });
  *completion = take_completion();
}

std::string BrowserAPIFunctions_Impl::os_id() {
  return api::os_id();
}

std::map<std::string, std::uint32_t> BrowserAPIFunctions_Impl::fingerprint() {
  return api::fingerprint();
}

void BrowserAPIFunctions_Impl::restart() {
  // Release ordering makes the flag visible to an acquiring reader before the posted close can
  // run.
  bridge::restart_requested.store(true, std::memory_order_release);
  bridge::post_to_ui([] {
    // The window may be gone when the task runs; then nothing is closed.
    if (MainWindow* window = main_window()) window->close();
  });
}

void BrowserAPIFunctions_Impl::run_client(const std::string& file_path) {
  api::run_client(root_, file_path);  // a failure to start is not reported
}

std::string BrowserAPIFunctions_Impl::cli_get_named_arg_value(const std::string& arg) {
  return api::cli_get_named_arg_value(arg);
}

bool BrowserAPIFunctions_Impl::cli_has_named_arg(const std::string& arg) {
  return api::cli_has_named_arg(arg);
}

std::vector<std::string> BrowserAPIFunctions_Impl::cli_get_arguments() {
  return api::cli_get_arguments();
}

std::string BrowserAPIFunctions_Impl::ini_get(const std::string& app, const std::string& key) {
  return api::ini_get(app, key);
}

bridge::ModuleSpec browser_api_functions_spec() {
  return bridge::module_spec<BrowserAPIFunctions_Impl>("BrowserAPI_Impl");
}

}  // namespace api
