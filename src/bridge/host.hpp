// The API host: the registry of page modules, the dispatch of "api" messages, start and stop.
//
// The entry code builds the host with the module specs in registry order:
//   host functions (the page functions of the host itself, placed first), TorrentsAPI_Impl,
//   WindowAPI_Impl, PatcherAPI_Impl, FileAPI_Impl, ZunAPI_Impl, TestAPI_Impl
// (modules not built yet are simply left out). The same order gives the prelude, the render-side
// signature table and the dispatch order; a name is looked up module by module, entry by entry,
// the first match wins. Everything here runs on the UI thread.
//
//   BrowserAPI_Impl host(specs);          // prelude() / signatures() usable at once
//   host.start(browser);                  // bg_thread, game root as cwd, modules, attach
//   host.on_api_message(browser, msg, frame);   // per "api" message
//   shutting_down = true; host.stop();    // after the main loop has returned
#pragma once

#include "bridge/api.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bridge {

class BrowserAPI : public ComponentAPI {
 public:
  virtual void start(BrowserRef browser) = 0;
  virtual BrowserRef browser() const = 0;
  virtual void on_api_message(const BrowserRef& sender, const ApiMessage& message,
                              CallFrameRef frame = nullptr) = 0;
  virtual void stop() = 0;
};

class BrowserAPI_Impl : public BrowserAPI {
 public:
  // game_root: empty means the parent of the executable's folder (/proc/self/exe).
  explicit BrowserAPI_Impl(std::vector<ModuleSpec> modules, std::filesystem::path game_root = {});
  ~BrowserAPI_Impl() override;  // stops when not stopped yet

  // In order: keep the browser; start "bg_thread"; find the game root and make it the working
  // directory (failure ignored); build every module in registry order; attach each to the
  // browser and the background thread. Once only.
  void start(BrowserRef browser) override;
  BrowserRef browser() const override { return browser_; }

  // One "api" message from sender. Ignored unless sender is the host's browser. frame is where
  // the answer of a promise-returning call goes (null: the main frame). A name no module owns
  // runs "alert('unknown function')" in the main frame while it shows the calling document; the
  // promise stays pending. An `async` call arriving once shutting_down is set is dropped.
  void on_api_message(const BrowserRef& sender, const ApiMessage& message,
                      CallFrameRef frame = nullptr) override;

  // In order: `shutdown` of every module in registry order; stop the background thread and
  // release it; release the modules; run the stop hooks (e.g. clearing the tray menu callback);
  // release the browser. Once; later calls do nothing.
  void stop() override;

  // The host itself owns no function: its own page functions come as the first module.
  bool handle_call(ApiCall&) override { return false; }
  void attach(BrowserRef, BgThread*) override {}

  // Run by stop after the modules are released (step "clear the main window's menu callback").
  void add_stop_hook(std::function<void()> hook);

  const std::string& prelude() const { return prelude_; }
  const SignatureTable& signatures() const { return signatures_; }
  const std::filesystem::path& game_root() const { return game_root_; }
  const std::vector<ModuleRef>& modules() const { return modules_; }
  BgThread* bg_thread() const { return bg_thread_.get(); }
  bool stopped() const { return stopped_; }

 private:
  std::vector<ModuleSpec> specs_;
  std::string prelude_;
  SignatureTable signatures_;
  std::filesystem::path game_root_;
  BrowserRef browser_;
  std::shared_ptr<BgThreadImpl> bg_thread_;
  std::vector<ModuleRef> modules_;
  std::vector<std::function<void()>> stop_hooks_;
  bool started_ = false;
  bool stopped_ = false;
};

// The parent of the executable's folder.
std::filesystem::path default_game_root();

}  // namespace bridge
