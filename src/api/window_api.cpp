/*
 * Maps each launcher.wnd function, and the older top-level names, onto WindowAPI_Impl methods. The
 * deprecated names, along with resizeToClient, share member pointers with the current ones, so
 * they behave identically. Every method looks up api::main_window() at the time of the call. The
 * movement, size, show and close functions do nothing when no window exists, while the tray icon
 * functions throw a Windows error instead. set_notify_icon_menu captures a weak reference to the
 * page and its document, and shutdown removes that callback from the window.
 */
#include "api/window_api.hpp"

#include "api/main_window.hpp"
#include "bridge/flags.hpp"
#include "common/error.hpp"

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <memory>

using bridge::CallKind;
using bridge::fn;

const bridge::FunctionTable& WindowAPI_Impl::functions() {
  static const bridge::FunctionTable table = {
      fn("wnd.beginMove", "", "Begin move window", CallKind::noresult, &WindowAPI_Impl::begin_move),
      fn("wnd.moveTo", "x, y", "Move window to the specified position", CallKind::noresult,
         &WindowAPI_Impl::move_to),
      fn("wnd.moveBy", "dx, dy", "Move window by the specified amount of pixels",
         CallKind::noresult, &WindowAPI_Impl::move_by),
      fn("wnd.makeFrameless", "cx, cy", "Remove window frame and set window size",
         CallKind::noresult, &WindowAPI_Impl::make_frameless),
      fn("wnd.minimize", "", "Minimize window", CallKind::noresult, &WindowAPI_Impl::minimize),
      fn("wnd.show", "nCmdShow",
         "Sets window show state. 0 - hide, 5 - show. See the Win32 ShowWindow function for "
         "details",
         CallKind::noresult, &WindowAPI_Impl::show),
      fn("wnd.close", "", "Close window", CallKind::noresult, &WindowAPI_Impl::close),
      fn("wnd.add_notify_icon", "", "Add icon to tray", CallKind::noresult,
         &WindowAPI_Impl::add_notify_icon),
      fn("wnd.delete_notify_icon", "", "Remove icon from tray", CallKind::noresult,
         &WindowAPI_Impl::delete_notify_icon),
      fn("wnd.set_notify_icon_menu", "items",
         "Add menu for the try icon. |items| is an array of strings", CallKind::noresult,
         &WindowAPI_Impl::set_notify_icon_menu),
      // Deprecated names, kept for older pages.
      fn("begin_move_2", "", "[DEPRECATED, use wnd.beginMove]", CallKind::noresult,
         &WindowAPI_Impl::begin_move),
      fn("moveTo", "x, y", "[DEPRECATED, use wnd.*]", CallKind::noresult, &WindowAPI_Impl::move_to),
      fn("moveBy", "dx, dy", "[DEPRECATED, use wnd.*]", CallKind::noresult,
         &WindowAPI_Impl::move_by),
      fn("makeFrameless", "cx, cy", "[DEPRECATED, use wnd.*]", CallKind::noresult,
         &WindowAPI_Impl::make_frameless),
      fn("resizeToClient", "cx, cy", "[DEPRECATED]", CallKind::noresult,
         &WindowAPI_Impl::make_frameless),
      fn("minimize", "", "[DEPRECATED, use wnd.*]", CallKind::noresult, &WindowAPI_Impl::minimize),
      fn("show", "nCmdShow", "[DEPRECATED, use wnd.*]", CallKind::noresult, &WindowAPI_Impl::show),
      fn("close", "", "[DEPRECATED, use wnd.*]", CallKind::noresult, &WindowAPI_Impl::close),
  };
  return table;
}

// Example: a click on position 2, separators counted, gives "launcher.wnd.on_notify_icon_menu(2)".
std::string WindowAPI_Impl::menu_script(int position) {
  return "launcher.wnd.on_notify_icon_menu(" + std::to_string(position) + ")";
}

void WindowAPI_Impl::begin_move() {
  if (auto* window = api::main_window()) window->begin_move();
}

void WindowAPI_Impl::move_to(int x, int y) {
  if (auto* window = api::main_window()) window->move_to(x, y);
}

void WindowAPI_Impl::move_by(int dx, int dy) {
  if (auto* window = api::main_window()) window->move_by(dx, dy);
}

void WindowAPI_Impl::make_frameless(int cx, int cy) {
  if (auto* window = api::main_window()) window->resize(cx, cy);
}

void WindowAPI_Impl::minimize() {
  if (auto* window = api::main_window()) window->minimize();
}

void WindowAPI_Impl::show(int show_command) {
  // The window's result, 1 or 0, is discarded because the function is registered as noresult.
  if (auto* window = api::main_window()) window->show(show_command);
}

void WindowAPI_Impl::close() {
  if (auto* window = api::main_window()) window->close();
}

namespace {

// The tray operations fail with the window's Windows value and no what-prefix.
[[noreturn]] void throw_window_error(int value) {
  throw boost::system::system_error(common::win_error_code(value));
}

}  // namespace

void WindowAPI_Impl::add_notify_icon() {
  auto* window = api::main_window();
  // Unlike the movement functions, a missing window is reported here as win_invalid_window_handle.
  if (!window) throw_window_error(common::win_invalid_window_handle);
  // last_error is read straight after the failure, so it describes this call.
  if (!window->add_notify_icon()) throw_window_error(window->last_error());
}

void WindowAPI_Impl::delete_notify_icon() {
  auto* window = api::main_window();
  if (!window) throw_window_error(common::win_invalid_window_handle);
  if (!window->delete_notify_icon()) throw_window_error(window->last_error());
}

void WindowAPI_Impl::set_notify_icon_menu(const std::vector<std::string>& items) {
  auto* window = api::main_window();
  // With no window the items are dropped and no callback is kept.
  if (!window) return;
  // The window outlives this module's browser; hold the page weakly. The clicks go to the
  // document that set the menu, and to no document shown after it.
  std::weak_ptr<bridge::Browser> page_ref = page();
  // With no page, page_ref is empty and the document is 0; the lock below then fails and clicks
  // run nothing.
  const std::uint64_t document = page() ? page()->document() : 0;
  // The items are copied into the by-value parameter, and the new callback replaces any earlier
  // one.
  window->set_notify_icon_menu(items, [page_ref, document](int position) {
    // Checked before the lock, so no script is queued for a bridge that is stopping.
    if (bridge::is_shutting_down()) return;
    if (auto browser = page_ref.lock()) browser->run_script_in(document, menu_script(position));
  });
}

void WindowAPI_Impl::shutdown() {
  // Clears the callback the window holds, so a tray click arriving after this point runs no script
  // even while the window still exists.
  if (auto* window = api::main_window()) window->clear_menu_callback();
}
