// The launcher's entry: configuration, the window, the engine with the main browser and the
// script bridge, the GTK main loop, then shutdown in a fixed order.
#include "api/browser_api_functions.hpp"
#include "api/file_api.hpp"
#include "api/main_window.hpp"
#include "api/test_api.hpp"
#include "api/window_api.hpp"
#include "api/zun_api.hpp"
#include "bridge/flags.hpp"
#include "bridge/host.hpp"
#include "browser/engine.hpp"
#include "browser/glib_ui_thread.hpp"
#include "browser/resources.hpp"
#include "browser/test_log.hpp"
#include "common/config.hpp"
#include "common/game_paths.hpp"
#include "patch/patcher_api.hpp"
#include "shell/engine_downloads.hpp"
#include "shell/main_window.hpp"
#include "shell/page_modules.hpp"
#include "shell/process.hpp"
#include "shell/single_instance.hpp"
#include "shell/startup.hpp"
#include "shell/torrent_module.hpp"
#include "trust/policy.hpp"
#include "torrent/torrents_api.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <vector>

namespace {

bool loop_running = false;
int window_drawn_tag;  // marks the handler that records the window's first frame

void quit_loop() {
  if (loop_running) gtk_main_quit();
  loop_running = false;
}

// The main window with its splash; destroying it ends the main loop.
std::shared_ptr<shell::MainWindowImpl> create_main_window() {
  shell::MainWindowOptions options;
  options.splash_png = browser::find_resource("splash.png").value_or("");
  options.icon_png = browser::find_resource("icon.png").value_or("");
  auto window = std::make_shared<shell::MainWindowImpl>(std::move(options));
  window->set_on_destroy(quit_loop);
  if (browser::test_log_enabled()) {
    // The window's first frame (the splash, or the page without one), for the start benchmark.
    g_signal_connect(window->gtk_window(), "draw",
                     G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer) -> gboolean {
                       browser::test_log("window-drawn", "");
                       g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0,
                                                            nullptr, nullptr, &window_drawn_tag);
                       return FALSE;
                     }),
                     &window_drawn_tag);
  }
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  // --help and --version answer without a display and without touching a running launcher.
  if (auto code = shell::handle_info_switches(common::CommandLine(argc, argv), std::cout))
    return *code;

  // A restart runs this executable again with these very arguments.
  const shell::RestartCommand restart = shell::compose_restart_command(argc, argv);

  // One launcher per user: a second start asks the first to restore its window and leaves
  // before anything else exists; a start made while an old launcher tears down waits here for
  // it to finish and goes on as the new one. A fallback folder that is not ours alone is fatal.
  std::string instance_error;
  std::filesystem::path instance_dir =
      shell::default_instance_dir(shell::kWindowClassName, &instance_error);
  if (instance_dir.empty()) {
    std::fprintf(stderr, "launcher: %s\n", instance_error.c_str());
    return 1;
  }
  shell::SingleInstance instance(shell::kWindowClassName, instance_dir);
  if (instance.acquire(5000, shell::startup_token_from_environment()) ==
      shell::SingleInstance::Role::secondary)
    return 0;

  // Configuration. GTK gets no arguments: the page reads the command line as it was given.
  common::CommandLine::global() = common::CommandLine(argc, argv);
  shell::apply_gpu_rule(common::CommandLine::global());  // "single-process": no GPU

  // The log, the private data and cache folders and the game root, before GTK says anything.
  const std::filesystem::path data_dir = shell::data_dir(common::executable_dir());
  shell::make_private_dir(data_dir);
  shell::start_log(data_dir);
  const std::filesystem::path game_root =
      shell::set_up_game_root(common::executable_dir(), common::CommandLine::global());
  shell::hand_voice_settings(common::executable_dir() / "launcher.ini");
  shell::make_data_private(data_dir, game_root);
  trust::set_data_folder(data_dir);  // where signed content's sequences are kept
  shell::make_private_dir(shell::cache_dir());

  gtk_init(nullptr, nullptr);
  browser::GlibUiThread ui_thread;
  bridge::set_ui_thread(&ui_thread);
  auto config =
      browser::EngineConfig::from(common::CommandLine::global(), common::executable_dir());
  config.data_dir = data_dir;
  config.cache_dir = shell::cache_dir();

  // The window, the engine and the bridge.
  std::shared_ptr<shell::MainWindowImpl> main_window = create_main_window();
  api::set_main_window(main_window);
  GtkWidget* window = GTK_WIDGET(main_window->gtk_window());
  std::weak_ptr<shell::MainWindowImpl> weak_window = main_window;
  instance.listen([weak_window](const std::string& token) {
    auto w = weak_window.lock();
    return w && w->activate(token);
  });
  bridge::BrowserAPI_Impl host(shell::page_modules(&shell::create_loaded_torrent_client),
                               game_root);
  browser::ShellHooks shell_hooks{
      .title_changed =
          [window](const std::string& title) {
            gtk_window_set_title(GTK_WINDOW(window), title.c_str());
          },
      .load_finished =
          [weak_window] {
            if (auto w = weak_window.lock()) w->hide_splash(1000);
          },
      .last_browser_closed = quit_loop,
  };
  browser::BridgeHooks bridge_hooks{
      .prelude = host.prelude(),
      .signatures = host.signatures(),
      .dispatch =
          [&host](bridge::ApiMessage&& message, const bridge::BrowserRef& browser,
                  const bridge::CallFrameRef& frame) {
            host.on_api_message(browser, message, frame);
          },
  };
  g_object_ref(window);  // kept until the end, whoever destroys it
  browser::Engine engine(std::move(config), std::move(shell_hooks), std::move(bridge_hooks));
  WebKitWebView* main_view = engine.create_main_browser(main_window->browser_container());
  main_window->set_browser_window(main_view);
  shell::install_download_hooks(main_view);
  host.start(engine.main_browser());

  // The main loop, until the window is destroyed, the last browser has closed or the process is
  // asked to end.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        signal_number,
        +[](gpointer) -> gboolean {
          quit_loop();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  loop_running = true;
  gtk_main();
  loop_running = false;
  // The window is gone or going: a start from now on becomes the next launcher once this
  // process has finished.
  instance.step_down();

  // Shutdown: no page script from here on, the bridge stops, then the engine and the window go.
  bridge::shutting_down.exchange(true);
  host.stop();
  shell::remove_download_hooks();
  engine.shutdown();
  gtk_widget_destroy(window);
  g_object_unref(window);
  api::set_main_window(nullptr);
  main_window.reset();
  bridge::set_ui_thread(nullptr);

  // Only now, with everything of this process gone, may the new launcher go on.
  instance.release();
  if (bridge::restart_requested.load()) shell::start_process(restart);
  return 0;
}
