// The main window's rules through its handlers, on a real GTK window (needs a display: the test
// run provides Xvfb). The menu handlers are called directly; the tray icon itself is tested with
// a real XEmbed tray below and with a StatusNotifierWatcher in tray_test.cpp.
#include <gtest/gtest.h>  // ahead of Xlib, whose macros (None) would break it

#include "shell/main_window.hpp"

#include "common/error.hpp"
#include "gtk_util.hpp"
#include "testing/child.hpp"

#include <gdk/gdkx.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using shell::MainWindowImpl;
using shell::MainWindowOptions;

using shell_test::iterate;
using shell_test::make_png;
using shell_test::run_until;

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display";
  }
  std::unique_ptr<MainWindowImpl> window(bool splash = true) {
    MainWindowOptions options;
    options.splash_png = splash ? make_png(64, 48) : std::string("not a png");
    options.icon_resource.clear();
    return std::make_unique<MainWindowImpl>(options);
  }
  static bool display_;
};
bool MainWindowTest::display_ = false;

TEST_F(MainWindowTest, CreatedUndecoratedVisibleAndWithSplash) {
  auto w = window();
  GtkWindow* gtk = w->gtk_window();
  ASSERT_NE(gtk, nullptr);
  EXPECT_EQ(w->window_handle(), gtk);
  EXPECT_FALSE(gtk_window_get_decorated(gtk));
  EXPECT_STREQ(gtk_window_get_title(gtk), "Launcher");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(gtk)));
  int width = 0, height = 0;
  gtk_window_get_default_size(gtk, &width, &height);
  EXPECT_EQ(width, 1056);
  EXPECT_EQ(height, 727);
  EXPECT_TRUE(w->has_splash());
  api::WindowRect rect = w->browser_rect();
  EXPECT_EQ(rect.left, 1056);
  EXPECT_EQ(rect.top, 727);
  EXPECT_EQ(rect.right, 2112);
  EXPECT_EQ(rect.bottom, 1454);
}

TEST_F(MainWindowTest, UndecodableOrMissingSplashMeansNone) {
  EXPECT_FALSE(window(false)->has_splash());
  MainWindowOptions missing;
  missing.splash_resource = "/launcher/no-such-picture.png";
  missing.icon_resource.clear();
  MainWindowImpl w(missing);
  EXPECT_FALSE(w.has_splash());
  // Without a splash nothing is armed.
  w.hide_splash(100);
  EXPECT_EQ(w.splash_timer(100), 0u);
  EXPECT_EQ(w.show(5), 1);
}

TEST_F(MainWindowTest, TransparentSplashPixelsComeOutBlack) {
  MainWindowOptions options;
  options.splash_png = make_png(8, 4, true);
  options.icon_resource.clear();
  MainWindowImpl w(options);
  GdkPixbuf* shown = w.splash_picture();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), 8);
  EXPECT_FALSE(gdk_pixbuf_get_has_alpha(shown));
  const guchar* pixels = gdk_pixbuf_get_pixels(shown);
  int stride = gdk_pixbuf_get_rowstride(shown), channels = gdk_pixbuf_get_n_channels(shown);
  auto pixel = [&](int x, int y) {
    const guchar* p = pixels + y * stride + x * channels;
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  EXPECT_EQ(pixel(0, 0), 0x000000);  // transparent white comes out black
  EXPECT_EQ(pixel(7, 3), 0xff8040);  // opaque pixels unchanged
}

TEST_F(MainWindowTest, SplashTimersAreIndependentAndRestartWhenArmedAgain) {
  auto w = window();
  w->hide_splash(100);
  guint first = w->splash_timer(100);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(w->splash_timer(1000), 0u);
  w->hide_splash(1000);
  EXPECT_NE(w->splash_timer(1000), 0u);
  EXPECT_EQ(w->splash_timer(100), first);  // arming 1000 leaves 100 alone
  w->hide_splash(100);
  EXPECT_NE(w->splash_timer(100), first);  // re-armed: a new period
  EXPECT_TRUE(w->has_splash());

  // The first tick of either timer swaps the browser in; later ticks and arming do nothing.
  w->on_splash_timer(1000);
  EXPECT_FALSE(w->has_splash());
  w->on_splash_timer(100);
  w->hide_splash(100);
  w->hide_splash(1000);
  EXPECT_FALSE(w->has_splash());
}

TEST_F(MainWindowTest, RealTimerSwapsInTheBrowser) {
  auto w = window();
  GtkWidget* browser = gtk_label_new("browser");
  w->set_browser_window(browser);
  EXPECT_EQ(gtk_widget_get_parent(browser) != nullptr, true);
  w->hide_splash(1000);     // a load end
  EXPECT_TRUE(w->show(5));  // arms 100 as well
  EXPECT_TRUE(run_until([&] { return !w->has_splash(); }));
  // Both timers are done with; a load end after the swap changes nothing.
  EXPECT_TRUE(run_until([&] { return w->splash_timer(1000) == 0 && w->splash_timer(100) == 0; }));
  w->hide_splash(1000);
  EXPECT_EQ(w->splash_timer(1000), 0u);
  EXPECT_TRUE(gtk_widget_get_visible(browser));
}

TEST_F(MainWindowTest, ShowCommandsAndResizeArmTheShortTimer) {
  auto w = window();
  GtkWidget* widget = GTK_WIDGET(w->gtk_window());
  EXPECT_EQ(w->show(0), 1);  // was visible
  EXPECT_FALSE(gtk_widget_get_visible(widget));
  EXPECT_NE(w->splash_timer(100), 0u);
  EXPECT_EQ(w->show(0), 0);
  EXPECT_EQ(w->show(5), 0);
  EXPECT_TRUE(gtk_widget_get_visible(widget));
  EXPECT_EQ(w->show(9), 1);  // restore: also from hidden or minimised
  w->show(0);
  w->show(9);
  EXPECT_TRUE(gtk_widget_get_visible(widget));
  w->show(3);
  w->show(1);
  w->show(42);  // not a show command: nothing
  EXPECT_TRUE(gtk_widget_get_visible(widget));

  auto fresh = window();
  EXPECT_TRUE(fresh->resize(800, 600));
  EXPECT_NE(fresh->splash_timer(100), 0u);
  EXPECT_TRUE(fresh->resize(0, -5));  // clamped, no GTK warning
}

TEST_F(MainWindowTest, AppIdNamesTheWindow) {
  auto w = window();
  EXPECT_STREQ(g_get_prgname(), "net.qv.Launcher");  // the Wayland app id
  EXPECT_STREQ(gdk_get_program_class(), "net.qv.Launcher");
  iterate();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
  ASSERT_NE(gdk, nullptr);
  if (!GDK_IS_X11_WINDOW(gdk)) return;
  // The X11 WM class as the window manager reads it: name and class both the application id.
  XClassHint hint{};
  ASSERT_NE(XGetClassHint(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hint), 0);
  EXPECT_STREQ(hint.res_name, "net.qv.Launcher");
  EXPECT_STREQ(hint.res_class, "net.qv.Launcher");
  XFree(hint.res_name);
  XFree(hint.res_class);
}

TEST_F(MainWindowTest, WithoutAnyTrayAddFailsAndThePageKeepsItsWindow) {
  // No session bus here (the test run disables it) and, under the tray lock, no XEmbed tray.
  testing_support::PointerLock tray("tray");
  auto w = window();
  EXPECT_FALSE(w->add_notify_icon());
  EXPECT_EQ(w->last_error(), common::win_timeout);
  EXPECT_FALSE(w->has_notify_icon());
  EXPECT_FALSE(w->delete_notify_icon());
  EXPECT_EQ(w->last_error(), common::win_element_not_found);
}

// Activates the menu item at position i of the menu built from items; returns what reached the
// callback (-1: nothing).
int click(MainWindowImpl& w, const std::vector<std::string>& items, int i) {
  int reported = -1;
  w.set_notify_icon_menu(items, [&](int position) { reported = position; });
  GtkWidget* menu = w.build_menu();
  if (!menu) return -2;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  EXPECT_EQ(g_list_length(children), items.size());
  GtkWidget* item = GTK_WIDGET(g_list_nth_data(children, i));
  if (!GTK_IS_SEPARATOR_MENU_ITEM(item)) gtk_menu_item_activate(GTK_MENU_ITEM(item));
  g_list_free(children);
  gtk_widget_destroy(menu);
  return reported;
}

TEST_F(MainWindowTest, MenuClicksReportPositionsZeroToNine) {
  auto w = window();
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("Item " + std::to_string(i));
  struct Case {
    std::vector<std::string> items;
    int click;
    int reported;
  } cases[] = {
      {{"Open", "-", "Exit"}, 2, 2},
      {{"Open", "-", "Exit"}, 1, -1},  // the separator reports nothing
      {{"Open", "--", "Exit"}, 1, 1},  // two dashes: an item
      {{" -", "Exit"}, 0, 0},          // a dash with a blank: an item
      {eleven, 9, 9},
      {eleven, 10, -1},  // shown, but position 10 reports nothing
  };
  for (const Case& c : cases) EXPECT_EQ(click(*w, c.items, c.click), c.reported) << c.click;

  EXPECT_EQ(click(*w, {}, 0), -2);  // an empty list shows nothing
  w->set_notify_icon_menu({}, nullptr);
  w->on_tray_popup();  // and a right click does nothing
}

TEST_F(MainWindowTest, ClearedCallbackReportsNothing) {
  auto w = window();
  int reported = -1;
  w->set_notify_icon_menu({"Open", "Exit"}, [&](int position) { reported = position; });
  w->on_menu_command(61);
  EXPECT_EQ(reported, 1);
  w->clear_menu_callback();
  EXPECT_FALSE(w->has_menu_callback());
  EXPECT_EQ(w->menu_items().size(), 2u);
  reported = -1;
  w->on_menu_command(60);
  EXPECT_EQ(reported, -1);
}

TEST_F(MainWindowTest, CloseDestroysTheWindowFromTheMainLoop) {
  auto w = window();
  int destroyed = 0;
  w->set_on_destroy([&] { ++destroyed; });
  EXPECT_TRUE(w->activate(""));
  w->close();
  w->close();                              // once only
  EXPECT_NE(w->window_handle(), nullptr);  // posted, not done inline
  // A second start asking in between is not told the window was restored: it is on its way out.
  EXPECT_FALSE(w->activate(""));
  EXPECT_FALSE(w->activate("token-1"));
  EXPECT_TRUE(run_until([&] { return destroyed > 0; }));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(w->window_handle(), nullptr);
  // Everything after the window is gone is harmless.
  EXPECT_EQ(w->show(5), 0);
  EXPECT_FALSE(w->resize(10, 10));
  w->move_to(1, 2);
  w->move_by(1, 2);
  w->minimize();
  w->begin_move();
  w->on_tray_activate();
  EXPECT_FALSE(w->activate(""));
}

TEST_F(MainWindowTest, MovesWithTheLeftButtonUpDoNotMoveTheWindow) {
  auto w = window();
  iterate();
  w->move_to(10, 20);
  w->move_by(5, -3);  // before the server has seen the first move
  int x = 0, y = 0;
  EXPECT_TRUE(run_until([&] {
    gtk_window_get_position(w->gtk_window(), &x, &y);
    return x == 15 && y == 17;
  }));
  w->begin_move();  // no button held: nothing starts
  iterate();
  gtk_window_get_position(w->gtk_window(), &x, &y);
  EXPECT_EQ(x, 15);
  EXPECT_EQ(y, 17);
}

}  // namespace

// The tray icon in a real tray host (trayer), clicked with xdotool.
namespace {

void click_at(int x, int y, int button) {
  std::string command = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                        " click " + std::to_string(button);
  ASSERT_EQ(std::system(command.c_str()), 0);
}

GdkRectangle icon_area(MainWindowImpl& w) {
  GdkRectangle area{};
  GdkScreen* screen = nullptr;
  GtkOrientation orientation{};
  gtk_status_icon_get_geometry(w.status_icon(), &screen, &area, &orientation);
  return area;
}

class TrayHostTest : public MainWindowTest {
 protected:
  // One tray host for the suite: a fresh one per test races for the tray selection.
  static void SetUpTestSuite() {
    MainWindowTest::SetUpTestSuite();
    if (std::system("command -v trayer >/dev/null") != 0) return;
    tray_lock_ = new testing_support::PointerLock("tray");
    tray_host_ = new testing_support::Child({"trayer", "--edge", "bottom", "--align", "right",
                                             "--widthtype", "request", "--height", "32"},
                                            {}, false);
  }
  static void TearDownTestSuite() {
    delete tray_host_;
    tray_host_ = nullptr;
    delete tray_lock_;
    tray_lock_ = nullptr;
  }
  void SetUp() override {
    MainWindowTest::SetUp();
    if (!IsSkipped() && !tray_host_) GTEST_SKIP() << "no trayer";
  }
  // The icon, embedded in the tray host and settled at its place. The host, just started for
  // this test's process, may not own the tray yet: until it does, adding is refused.
  void add_embedded_icon(MainWindowImpl& w) {
    bool added = false;
    ASSERT_TRUE(run_until([&] { return added || (added = w.add_notify_icon()); }));
    ASSERT_TRUE(run_until(
        [&] { return gtk_status_icon_is_embedded(w.status_icon()) && icon_area(w).width > 0; }));
    // Settled: no event says so, so the same place for a quiet 200 ms of the host's layout.
    GdkRectangle last = icon_area(w);
    auto unchanged_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([&] {
      GdkRectangle now = icon_area(w);
      if (!gdk_rectangle_equal(&now, &last)) {
        last = now;
        unchanged_since = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - unchanged_since >=
             testing_support::scaled(std::chrono::milliseconds(200));
    }));
  }
  static testing_support::Child* tray_host_;
  static testing_support::PointerLock* tray_lock_;  // no other test sees this tray
};
testing_support::Child* TrayHostTest::tray_host_ = nullptr;
testing_support::PointerLock* TrayHostTest::tray_lock_ = nullptr;

// One test, so that a single tray host serves it (tests may run in parallel processes).
TEST_F(TrayHostTest, RightClickMenuReportsThePositionAndLeftClickRestores) {
  testing_support::PointerLock pointer;
  auto w = window();
  int reported = -1;
  w->set_notify_icon_menu({"Open", "-", "Exit"}, [&](int position) { reported = position; });
  add_embedded_icon(*w);
  GdkRectangle area = icon_area(*w);
  click_at(area.x + area.width / 2, area.y + area.height / 2, 3);
  ASSERT_TRUE(run_until([&] {
    GtkWidget* menu = w->open_menu();
    return menu && gtk_widget_get_mapped(menu);
  }));
  GList* items = gtk_container_get_children(GTK_CONTAINER(w->open_menu()));
  GtkWidget* exit_item = GTK_WIDGET(g_list_nth_data(items, 2));
  g_list_free(items);
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(exit_item); }));
  GtkAllocation allocation{};
  gtk_widget_get_allocation(exit_item, &allocation);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(exit_item), &x, &y);
  click_at(x + allocation.x + allocation.width / 2, y + allocation.y + allocation.height / 2, 1);
  EXPECT_TRUE(run_until([&] { return reported >= 0; }));
  EXPECT_EQ(reported, 2);
  EXPECT_TRUE(w->has_notify_icon());  // a menu click keeps the icon

  // A left click removes the icon and brings the hidden window back.
  w->show(0);
  click_at(area.x + area.width / 2, area.y + area.height / 2, 1);
  EXPECT_TRUE(run_until([&] { return !w->has_notify_icon(); }));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())));

  // Twice is an error either way.
  ASSERT_TRUE(w->add_notify_icon());
  EXPECT_FALSE(w->add_notify_icon());
  EXPECT_EQ(w->last_error(), common::win_already_exists);
  EXPECT_TRUE(w->delete_notify_icon());
  EXPECT_FALSE(w->delete_notify_icon());
  EXPECT_EQ(w->last_error(), common::win_element_not_found);
}

// The tray host quits while the window is hidden in the tray: the window comes back.
TEST_F(TrayHostTest, TrayQuittingBringsTheHiddenWindowBack) {
  auto w = window();
  add_embedded_icon(*w);
  w->show(0);
  delete tray_host_;  // the suite's last test: the host goes
  tray_host_ = nullptr;
  EXPECT_TRUE(run_until([&] { return !w->has_notify_icon(); }));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())));
}

}  // namespace
