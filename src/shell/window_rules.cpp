/*
 * Display-free helpers that centre a window in a work area and number tray menu entries by
 * position, mapping commands back to reported positions.
 */
#include "shell/window_rules.hpp"

namespace shell {

Point center_in_work_area(const api::WindowRect& work, int width, int height) {
  auto place = [](int low, int high, int size) {
    // Example: work area 0..1000 and size 1200 give -100, then -200 at the right edge, then 0, so
    // a window wider than the area keeps its left edge visible.
    int pos = (low + high) / 2 - size / 2;
    if (pos + size > high) pos = high - size;
    if (pos < low) pos = low;
    return pos;
  };
  return {place(work.left, work.right, width), place(work.top, work.bottom, height)};
}

std::vector<TrayMenuEntry> build_tray_menu(const std::vector<std::string>& items) {
  std::vector<TrayMenuEntry> menu;
  menu.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i] == "-")
      menu.push_back({true, {}, 0});
    else
      menu.push_back({false, items[i], kFirstMenuCommand + static_cast<int>(i)});
  }
  return menu;
}

int reported_menu_position(int command) {
  int position = command - kFirstMenuCommand;
  return position >= 0 && position < kReportedMenuItems ? position : -1;
}

}  // namespace shell
