// The main window's rules that need no display: where the window goes, what the tray menu holds
// and which menu commands reach the page.
#pragma once

#include "api/main_window.hpp"

#include <string>
#include <vector>

namespace shell {

// Default size of the main window and of the splash image.
inline constexpr int kWindowWidth = 1056;
inline constexpr int kWindowHeight = 727;

// Command identifier of the tray menu item at position i is kFirstMenuCommand + i; only the
// first kReportedMenuItems positions reach the page.
inline constexpr int kFirstMenuCommand = 60;
inline constexpr int kReportedMenuItems = 10;

struct Point {
  int x = 0;
  int y = 0;
};

// Top-left corner of a width x height window centred on the work area: the centre, pushed back
// inside the right/bottom edge, then inside the left/top edge (integer division).
Point center_in_work_area(const api::WindowRect& work, int width, int height);

struct TrayMenuEntry {
  bool separator = false;
  std::string text;  // empty for a separator
  int command = 0;   // kFirstMenuCommand + position; 0 for a separator
};

// The menu built from the page's items: exactly "-" is a separator, which uses up a position;
// everything else is an item. An empty list gives an empty menu (nothing is shown).
std::vector<TrayMenuEntry> build_tray_menu(const std::vector<std::string>& items);

// The position a menu command reports to the page, or -1 when it reports nothing (only
// positions 0-9 report).
int reported_menu_position(int command);

}  // namespace shell
