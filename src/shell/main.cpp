// The launcher's entry: configuration, the window, the engine with the main browser and the
// script bridge, the GTK main loop, then shutdown in a fixed order.
#include "api/test_api.hpp"
#include "bridge/flags.hpp"
#include "bridge/host.hpp"
#include "browser/engine.hpp"
#include "browser/glib_ui_thread.hpp"
#include "common/config.hpp"
#include "common/file.hpp"

#include <gtk/gtk.h>

#include <vector>

namespace {

// The page modules in registry order.
std::vector<bridge::ModuleSpec> module_specs() {
  return {TestAPI_Impl::spec()};
}

bool loop_running = false;

void quit_loop() {
  if (loop_running) gtk_main_quit();
  loop_running = false;
}

GtkWidget* create_main_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Launcher");
  gtk_window_set_default_size(GTK_WINDOW(window), 1050, 730);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { quit_loop(); }),
                   nullptr);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  // Configuration. GTK gets no arguments: the page reads the command line as it was given.
  common::CommandLine::global() = common::CommandLine(argc, argv);
  gtk_init(nullptr, nullptr);
  browser::GlibUiThread ui_thread;
  bridge::set_ui_thread(&ui_thread);
  auto config = browser::EngineConfig::from(common::CommandLine::global(), common::executable_dir());

  // The window, the engine and the bridge.
  GtkWidget* window = create_main_window();
  bridge::BrowserAPI_Impl host(module_specs());
  browser::ShellHooks shell_hooks{
      .title_changed = [window](const std::string& title) {
        gtk_window_set_title(GTK_WINDOW(window), title.c_str());
      },
      .load_finished = nullptr,
      .last_browser_closed = quit_loop,
  };
  browser::BridgeHooks bridge_hooks{
      .prelude = host.prelude(),
      .signatures = host.signatures(),
      .dispatch = [&host](bridge::ApiMessage&& message, const bridge::BrowserRef& browser,
                          const bridge::CallFrameRef& frame) {
        host.on_api_message(browser, message, frame);
      },
  };
  g_object_ref(window);  // kept until the end, whoever destroys it
  browser::Engine engine(std::move(config), std::move(shell_hooks), std::move(bridge_hooks));
  engine.create_main_browser(GTK_CONTAINER(window));
  host.start(engine.main_browser());
  gtk_widget_show_all(window);

  // The main loop, until the window is destroyed or the last browser has closed.
  loop_running = true;
  gtk_main();
  loop_running = false;

  // Shutdown: no page script from here on, the bridge stops, then the engine and the window go.
  bridge::shutting_down.exchange(true);
  host.stop();
  engine.shutdown();
  gtk_widget_destroy(window);
  g_object_unref(window);
  bridge::set_ui_thread(nullptr);
  return 0;
}
