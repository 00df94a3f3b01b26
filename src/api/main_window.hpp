// The launcher's main window as the page modules and the browser host see it: an interface free
// of GTK, implemented by shell::MainWindowImpl, and the process-wide pointer to the one instance.
//
// Every operation runs on the UI thread (the thread that created the window). Window handles are
// opaque here: in the launcher window_handle is a GtkWindow* and set_browser_window takes the
// browser's GtkWidget*.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace api {

struct WindowRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

class MainWindow {
 public:
  // Called with the position (from 0, separators counted) of the chosen tray menu item.
  using MenuCallback = std::function<void(int)>;

  // Win32 show commands understood by show().
  enum ShowCommand : int {
    sw_hide = 0,
    sw_shownormal = 1,
    sw_showminimized = 2,
    sw_maximize = 3,
    sw_shownoactivate = 4,
    sw_show = 5,
    sw_minimize = 6,
    sw_showminnoactive = 7,
    sw_showna = 8,
    sw_restore = 9,
    sw_showdefault = 10,
    sw_forceminimize = 11,
  };

  virtual ~MainWindow() = default;

  // The toplevel window (GtkWindow*); null once it is destroyed.
  virtual void* window_handle() const = 0;
  // Where the browser is created: the default size placed just outside the client area.
  virtual WindowRect browser_rect() const = 0;
  // Hands the browser's widget (GtkWidget*) to the window, which puts it under the splash.
  virtual void set_browser_window(void* widget) = 0;
  // hide_splash(100), then sets the window's size without moving or activating it.
  virtual bool resize(int cx, int cy) = 0;
  // 0: swap the browser in now. Otherwise arms the splash timer with that period; timers of
  // different delays are independent, arming one again restarts it. Without a splash: nothing.
  virtual void hide_splash(unsigned delay_ms) = 0;
  // hide_splash(100), then applies a Win32 show command; returns 1 when the window was visible
  // before, else 0 (ShowWindow's result). Unknown commands change nothing.
  virtual int show(int show_command) = 0;
  // Adds or removes the tray icon; false on failure, with last_error() set.
  virtual bool add_notify_icon() = 0;
  virtual bool delete_notify_icon() = 0;
  // Starts moving the window with the mouse while the left button is down; nothing when it is up.
  virtual void begin_move() = 0;

  // What the page's window functions did through the window handle.
  virtual void move_to(int x, int y) = 0;
  virtual void move_by(int dx, int dy) = 0;
  virtual void minimize() = 0;
  // Asks the window to close; it is destroyed from the main loop, which then ends.
  virtual void close() = 0;
  // The Windows value (common::WinError) of the last failed add_notify_icon / delete_notify_icon.
  virtual int last_error() const = 0;

  // The tray menu: items (a lone "-" is a separator) and the callback of a click.
  virtual void set_notify_icon_menu(std::vector<std::string> items, MenuCallback callback) = 0;
  // Drops the menu callback (the bridge is stopping); the items stay.
  virtual void clear_menu_callback() = 0;
};

// The process-wide main window: set by the entry once the window exists, reset after the main
// loop has returned. UI thread only.
inline std::shared_ptr<MainWindow>& main_window_slot() {
  static std::shared_ptr<MainWindow> window;
  return window;
}
inline MainWindow* main_window() {
  return main_window_slot().get();
}
inline void set_main_window(std::shared_ptr<MainWindow> window) {
  main_window_slot() = std::move(window);
}

}  // namespace api
