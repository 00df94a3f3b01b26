// The browser host on WebKitGTK: one web context (data folder, cookies, the launcher scheme,
// the web extension), the main browser and the pop-ups it opens, and the behaviours every
// browser of the launcher shares (title, load end, pop-up rule, context menu, error page, the
// page's "api" messages).
//
// Everything here runs on the GTK main thread. The shell creates one Engine, asks it for the
// main browser inside a container of its window, runs the GTK main loop and calls shutdown()
// after the loop has returned.
#pragma once

#include "bridge/browser.hpp"
#include "bridge/message.hpp"
#include "browser/origin.hpp"
#include "common/config.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace browser {

// The built-in start address: the test page, so a newcomer's first run shows something useful.
inline constexpr const char* kBuiltinStartUrl = "launcher://test.html";

// The start URL: the switch "url" when it has a value, else launcher.ini [url] start (an empty
// value there stays empty), else kBuiltinStartUrl.
std::string start_url(const common::CommandLine& command_line, const std::filesystem::path& ini);

struct EngineConfig {
  std::string start_url = kBuiltinStartUrl;
  bool enable_menu = false;             // the switch "enable-menu"
  bool disable_gpu = false;             // hardware acceleration never
  std::filesystem::path data_dir;       // cookies, local storage
  std::filesystem::path cache_dir;      // the engine's caches; empty: data_dir
  std::filesystem::path extension_dir;  // the folder holding launcher-webext.so only
  OriginPolicy origins;                 // frames that get `launcher`

  // From the command line and launcher.ini beside the executable ([url] start, [security]
  // origins); data_dir and extension_dir default to exe_dir/"data" and exe_dir/"webext".
  static EngineConfig from(const common::CommandLine& command_line,
                           const std::filesystem::path& exe_dir);
};

// What the shell hears of the browsers. Every hook may be empty.
struct ShellHooks {
  std::function<void(const std::string& title)> title_changed;  // any browser's title
  std::function<void()> load_finished;                          // any load of any browser ended
  std::function<void()> last_browser_closed;                    // end the main loop here
};

// The script bridge behind the page's `launcher` object.
struct BridgeHooks {
  std::string prelude;                // the page's `launcher` object, run in every allowed frame
  bridge::SignatureTable signatures;  // what the web process checks calls against
  // A checked call from an allowed frame of the main browser or of one of its pop-ups. browser
  // is the main browser (where page callbacks go); frame answers the call in the frame that made
  // it and is null for `noresult` calls.
  std::function<void(bridge::ApiMessage&& message, const bridge::BrowserRef& browser,
                     const bridge::CallFrameRef& frame)>
      dispatch;
};

// The engine writes no log of its own: the shell sends GLib's warnings and errors (GTK, WebKit and
// the engine's own g_warning) to debug.log.
class Engine {
 public:
  Engine(EngineConfig config, ShellHooks hooks, BridgeHooks bridge);
  ~Engine();  // shutdown()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Creates the main browser inside parent (shown) and starts loading the start URL. Once only.
  WebKitWebView* create_main_browser(GtkContainer* parent);

  // The main browser as the bridge sees it (run_script into its main frame); null before
  // create_main_browser and after shutdown.
  bridge::BrowserRef main_browser() const;

  // Number of open browsers (main browser and pop-ups).
  int browser_count() const;

  const EngineConfig& config() const;

  // Destroys every browser still open and drops the web context, which ends the engine's child
  // processes. Hooks are not called any more. Idempotent.
  void shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace browser
