// The host's own page functions (the first module of the registry): "file.download_to",
// "os_id", "fingerprint", "restart", "run_client", "cli.getNamedArgValue", "cli.hasNamedArg",
// "cli.getArguments" and "ini.get".
//
// What it needs of the engine comes through process-wide slots the browser host fills: the
// cookie provider and user agent for downloads (download.hpp) and the main window for restart
// (main_window.hpp). Page paths resolve under the game root (page_path.hpp).
//
// Handlers run on the UI thread, except "ini.get" (background thread).
#pragma once

#include "api/download.hpp"
#include "bridge/api.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace api {

class BrowserAPIFunctions_Impl : public bridge::api_base<BrowserAPIFunctions_Impl> {
 public:
  explicit BrowserAPIFunctions_Impl(const bridge::ModuleContext& context);
  ~BrowserAPIFunctions_Impl() override;

  static const bridge::FunctionTable& functions();

  // Cancels the active download (with its console line) and drops every download's answer.
  void shutdown() override;

  // Takes over the call's completion; the promise settles when the download ends (see
  // download.hpp). Fails at once with 'file.open:system:<value>' when the target is refused
  // (161) or cannot be opened, with 'n/a:net:-301' for a scheme other than http or https.
  void download_to(const std::string& url, const std::string& file_name);
  std::string os_id();
  std::map<std::string, std::uint32_t> fingerprint();
  // Sets restart_requested and asks the main window to close (posted, as a window message is).
  void restart();
  void run_client(const std::string& file_path);
  std::string cli_get_named_arg_value(const std::string& arg);
  bool cli_has_named_arg(const std::string& arg);
  std::vector<std::string> cli_get_arguments();
  std::string ini_get(const std::string& app, const std::string& key);

  const DownloadManager& downloads() const { return *downloads_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<DownloadManager> downloads_;
};

// The module's registry entry (class name "BrowserAPI_Impl", as it is the host's own).
bridge::ModuleSpec browser_api_functions_spec();

}  // namespace api
