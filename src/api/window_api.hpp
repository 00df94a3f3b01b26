// `WindowAPI_Impl`, the page module behind launcher.wnd (and its deprecated top-level names):
// move, size, show, minimise and close the main window, the tray icon and its menu. Every
// function is `noresult`: its promise is resolved at once and a failure goes to the console.
//
// It acts on the process-wide main window (api/main_window.hpp) at the time of each call; with
// no main window the calls do nothing. Tray menu clicks reach the page as
// launcher.wnd.on_notify_icon_menu(<position>). UI thread only.
#pragma once

#include "bridge/api.hpp"

#include <string>
#include <string_view>
#include <vector>

class WindowAPI_Impl : public bridge::api_base<WindowAPI_Impl> {
 public:
  static const bridge::FunctionTable& functions();
  static bridge::ModuleSpec spec() { return bridge::module_spec<WindowAPI_Impl>("WindowAPI_Impl"); }

  // The page callback of tray menu clicks, written ahead of the stubs.
  static constexpr std::string_view kPreludeText =
      "\n// --- window ---\n"
      "launcher.wnd.on_notify_icon_menu = function(idx) {\n"
      "\tconsole.log('menu item', idx);\n"
      "};\n"
      "launcher.wnd.on_notify_icon_menu.proto='launcher.wnd.on_notify_icon_menu(idx)';\n"
      "launcher.wnd.on_notify_icon_menu.help='Callback. Will be called on notify icon menu item "
      "clicks. |idx| is the index of the clicked item';\n";

  // The script a click on the menu item at position runs in the main frame.
  static std::string menu_script(int position);

  void begin_move();
  void move_to(int x, int y);
  void move_by(int dx, int dy);
  // Sets the window's size (and ends the splash phase after 100 ms).
  void make_frameless(int cx, int cy);
  void minimize();
  // Applies a Win32 show command (and ends the splash phase after 100 ms).
  void show(int show_command);
  // Posts the window's close; the program then shuts down.
  void close();
  // Throw a system error with the Windows value when the tray icon cannot be added / removed.
  void add_notify_icon();
  void delete_notify_icon();
  // Replaces the tray menu and installs a fresh callback reporting clicks to this page.
  void set_notify_icon_menu(const std::vector<std::string>& items);

  // The bridge is stopping: no tray click may reach the page any more.
  void shutdown() override;
};
