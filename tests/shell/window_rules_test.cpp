/*
 * Table tests of the shell's window rules: where a window lands in a monitor's work area, how tray
 * menu items are built from their texts, and which menu commands report a position.
 */
#include "shell/window_rules.hpp"

#include <gtest/gtest.h>

namespace {

using shell::build_tray_menu;
using shell::center_in_work_area;
using shell::reported_menu_position;

struct CenterCase {
  api::WindowRect work;
  int width, height;
  int x, y;
};

TEST(WindowRules, CentresOnWorkAreaAndStaysInside) {
  // The expected values are the work area's midpoint minus half the window, each halved with
  // truncation: (0+1600)/2 - 1056/2 = 272 and 1000/2 - 727/2 = 500 - 363 = 137. For 800x600 the
  // result is 400 - 528 = -128, which is held at the left edge.
  const CenterCase cases[] = {
      {{0, 0, 1600, 1000}, 1056, 727, 272, 137},     // plain centre
      {{0, 0, 1601, 1001}, 1056, 727, 272, 137},     // integer division
      {{100, 50, 1700, 1050}, 1056, 727, 372, 187},  // offset work area (a panel)
      {{0, 0, 800, 600}, 1056, 727, 0, 0},           // larger than the area: left/top edge
      {{-1920, 0, 0, 1080}, 1056, 727, -1488, 177},  // a monitor left of the primary
      {{0, 0, 1057, 728}, 1056, 727, 0, 1},          // one pixel to spare
  };
  for (const CenterCase& c : cases) {
    shell::Point at = center_in_work_area(c.work, c.width, c.height);
    EXPECT_EQ(at.x, c.x) << c.work.left << "," << c.work.right;
    EXPECT_EQ(at.y, c.y) << c.work.top << "," << c.work.bottom;
  }
}

TEST(WindowRules, LoneDashIsSeparatorAndUsesAPosition) {
  // Only an exact "-" is a separator. It still takes index 1, so "Exit" gets command 62, and each
  // other item gets 60 plus its index.
  auto menu = build_tray_menu({"Open", "-", "Exit", "--", " -", "- ", ""});
  ASSERT_EQ(menu.size(), 7u);
  struct Expect {
    bool separator;
    const char* text;
    int command;
  } expected[] = {{false, "Open", 60}, {true, "", 0},     {false, "Exit", 62}, {false, "--", 63},
                  {false, " -", 64},   {false, "- ", 65}, {false, "", 66}};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].separator, expected[i].separator) << i;
    EXPECT_EQ(menu[i].text, expected[i].text) << i;
    EXPECT_EQ(menu[i].command, expected[i].command) << i;
  }
  EXPECT_TRUE(build_tray_menu({}).empty());
}

TEST(WindowRules, OnlyPositionsZeroToNineReport) {
  // Commands 60 to 69 give positions 0 to 9. 60 + 65536 shows that no 16-bit truncation brings a
  // command back into range.
  const std::pair<int, int> cases[] = {{60, 0},  {62, 2}, {69, 9},  {70, -1},
                                       {59, -1}, {0, -1}, {-1, -1}, {60 + 65536, -1}};
  for (auto [command, position] : cases)
    EXPECT_EQ(reported_menu_position(command), position) << command;
}

}  // namespace
