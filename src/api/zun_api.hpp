// `ZunAPI_Impl`, the page module behind launcher.zun_command: loads the bridge library
// libzun.so on first use, hands it the page's commands one at a time on a command worker thread,
// and carries the library's questions into the page (answered through
// launcher._zun_callback_result, or given up after 10 seconds). Everything that goes wrong is
// written to the page's console; no promise of this module is rejected by the module itself.
#pragma once

#include "bridge/api.hpp"

#include "zun/zun.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

class ZunAPI_Impl : public bridge::api_base<ZunAPI_Impl> {
 public:
  // The library is looked for as `folder`/`dll_name` (default: libzun.so beside the
  // executable). Nothing is loaded before the first command.
  explicit ZunAPI_Impl(std::string dll_name = "libzun.so", std::filesystem::path folder = {});
  // Waits for a running command worker, releases a library thread waiting for the page (it gets
  // the empty answer) and calls zun_shutdown. The library stays mapped.
  ~ZunAPI_Impl() override;

  static const bridge::FunctionTable& functions();
  static bridge::ModuleSpec spec() { return bridge::module_spec<ZunAPI_Impl>("ZunAPI_Impl"); }

  // How long a page question may wait for the page's answer (10 seconds unless changed; tests
  // shorten it). Applies to the questions asked after the call. Any thread.
  void set_callback_timeout(std::chrono::milliseconds timeout);

  // Page functions (UI thread).
  void zun_command(const std::string& str);
  void zun_callback_result(int id, const std::string& r);

  // The state a library thread reaches through the callback context; outlives the module.
  struct Shared;

 private:
  bool load_dll();

  std::string dll_name_;
  std::filesystem::path folder_;
  void* dll_module_ = nullptr;
  zun_init_fn init_entry_ = nullptr;
  zun_command_fn command_entry_ = nullptr;
  zun_shutdown_fn shutdown_entry_ = nullptr;
  std::shared_ptr<Shared> shared_;
};
