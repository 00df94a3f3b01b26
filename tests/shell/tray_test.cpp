// The tray icon as a StatusNotifierItem, on a private D-Bus bus started by the test, with the
// helper's StatusNotifierWatcher standing in for the desktop's tray host. The test plays the
// host's part: it reads the item and its menu and clicks through D-Bus as a panel does.
#include "shell/main_window.hpp"

#include "common/error.hpp"
#include "gtk_util.hpp"
#include "tray_host.hpp"
#include "shell/app_id.hpp"
#include "testing/child.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using shell::MainWindowImpl;
using shell_test::PrivateBus;
using shell_test::run_until;
using testing_support::Child;

// The result of a D-Bus call made while the main context runs (the item answers from there).
struct Reply {
  GVariant* value = nullptr;
  std::string error;
  ~Reply() {
    if (value) g_variant_unref(value);
  }
};

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display";
    if (std::system("command -v dbus-daemon >/dev/null") != 0) GTEST_SKIP() << "no dbus-daemon";
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_FALSE(bus_->address().empty());
    host_ = bus_->connect();
    ASSERT_NE(host_, nullptr);
  }
  void TearDown() override {
    window_.reset();
    watcher_.reset();
    if (host_) g_object_unref(host_);
    bus_.reset();
  }

  // The watcher (with a tray host, or without one), up and owning its name.
  void start_watcher(bool with_host = true) {
    std::vector<std::string> argv = {SHELL_TEST_HELPER, "sni-watcher", "60000"};
    if (!with_host) argv.push_back("no-host");
    watcher_ = std::make_unique<Child>(
        argv, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()});
    ASSERT_EQ(watcher_->read_line(), "ready");
  }
  MainWindowImpl& window() {
    shell::MainWindowOptions options;
    options.splash_png = "none";
    options.icon_png = shell_test::make_png(24, 16, true);
    options.tray_bus_address = bus_->address();
    window_ = std::make_unique<MainWindowImpl>(options);
    return *window_;
  }
  // Adds the icon and waits until the watcher has it; returns its service name.
  std::string add_registered_icon(MainWindowImpl& w) {
    EXPECT_TRUE(w.add_notify_icon());
    EXPECT_NE(w.notifier_item(), nullptr);
    if (!w.notifier_item()) return {};
    std::string service = w.notifier_item()->bus_name();
    EXPECT_EQ(watcher_->read_line(), "registered " + service);
    EXPECT_TRUE(run_until([&] { return w.notifier_item() && w.notifier_item()->registered(); }));
    return service;
  }

  std::unique_ptr<Reply> call(const std::string& service, const char* path, const char* interface,
                              const char* method, GVariant* parameters) {
    auto reply = std::make_unique<Reply>();
    bool done = false;
    struct Pending {
      Reply* reply;
      bool* done;
    } pending{reply.get(), &done};
    g_dbus_connection_call(
        host_, service.c_str(), path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
        +[](GObject* bus, GAsyncResult* result, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          GError* error = nullptr;
          pending->reply->value =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
          if (error) pending->reply->error = error->message;
          g_clear_error(&error);
          *pending->done = true;
        },
        &pending);
    EXPECT_TRUE(run_until([&] { return done; }));
    return reply;
  }
  // An item property, unpacked from its variant (null when the call failed).
  GVariant* item_property(const std::string& service, const char* name) {
    auto reply = call(service, shell::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    EXPECT_EQ(reply->error, "") << name;
    if (!reply->value) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply->value, "(v)", &value);
    return value;
  }
  // The menu as the host sees it: one "id:label" or "id:-" per entry, in order.
  std::vector<std::string> menu_layout(const std::string& service) {
    auto reply = call(service, shell::kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    EXPECT_EQ(reply->error, "");
    return shell_test::menu_entries(reply->value);
  }
  // A click on the menu entry with that id, as a host sends it.
  std::unique_ptr<Reply> click(const std::string& service, int id) {
    return call(service, shell::kMenuPath, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }
  bool visible() { return gtk_widget_get_visible(GTK_WIDGET(window_->gtk_window())); }

  static bool display_;
  std::unique_ptr<PrivateBus> bus_;
  GDBusConnection* host_ = nullptr;
  std::unique_ptr<Child> watcher_;
  std::unique_ptr<MainWindowImpl> window_;
};
bool TrayTest::display_ = false;

TEST_F(TrayTest, IconRegistersAsTheLauncherWithItsPicture) {
  start_watcher();
  MainWindowImpl& w = window();
  std::string service = add_registered_icon(w);
  ASSERT_FALSE(service.empty());

  struct Case {
    const char* property;
    const char* expected;  // printed form of the value
  } cases[] = {
      {"Id", "'net.qv.Launcher'"},
      {"Title", "'Launcher'"},
      {"Category", "'ApplicationStatus'"},
      {"Status", "'Active'"},
      {"ItemIsMenu", "false"},
      {"Menu", "objectpath '/MenuBar'"},
      {"IconName", "''"},
      {"ToolTip", "('', @a(iiay) [], '', '')"},
  };
  for (const Case& c : cases) {
    GVariant* value = item_property(service, c.property);
    ASSERT_NE(value, nullptr) << c.property;
    gchar* text = g_variant_print(value, TRUE);
    EXPECT_STREQ(text, c.expected) << c.property;
    g_free(text);
    g_variant_unref(value);
  }
  // The icon as ARGB in network order: a transparent left half, opaque 0xff8040 on the right.
  GVariant* pixmaps = item_property(service, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* data = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &data);
  EXPECT_EQ(width, 24);
  EXPECT_EQ(height, 16);
  gsize size = 0;
  auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(data, &size, 1));
  ASSERT_EQ(size, 24u * 16u * 4u);
  EXPECT_EQ(argb[0], 0x00);  // alpha of the top-left pixel
  const guchar* right = argb + 23 * 4;
  EXPECT_EQ((right[0] << 24) | (right[1] << 16) | (right[2] << 8) | right[3], 0xffff8040);
  g_variant_unref(data);
  g_variant_unref(pixmaps);
}

TEST_F(TrayTest, MenuHasThePageItemsAndReportsPositionsZeroToNine) {
  start_watcher();
  MainWindowImpl& w = window();
  std::vector<int> reported;
  auto set_menu = [&](std::vector<std::string> items) {
    w.set_notify_icon_menu(std::move(items), [&](int position) { reported.push_back(position); });
  };
  set_menu({"Open", "-", "Exit_now"});
  std::string service = add_registered_icon(w);
  ASSERT_FALSE(service.empty());
  // Separators keep their positions; an underscore is shown as it is, not as a mnemonic.
  EXPECT_EQ(menu_layout(service), (std::vector<std::string>{"60:Open", "61:-", "62:Exit__now"}));

  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("Item " + std::to_string(i));
  struct Case {
    std::vector<std::string> items;
    int id;
    int reported;  // -1: nothing reaches the page
  } cases[] = {
      {{"Open", "-", "Exit"}, 62, 2},
      {{"Open", "-", "Exit"}, 60, 0},
      {{"Open", "-", "Exit"}, 61, -1},  // the separator
      {{"Open", "--", "Exit"}, 61, 1},  // two dashes: an item
      {eleven, 69, 9},
      {eleven, 70, -1},  // shown, but position 10 reports nothing
  };
  for (const Case& c : cases) {
    set_menu(c.items);  // takes effect in the tray at once
    EXPECT_EQ(menu_layout(service).size(), c.items.size());
    reported.clear();
    EXPECT_EQ(click(service, c.id)->error, "");
    // The click is handled from the main loop; a marker click on position 0 comes after it.
    EXPECT_EQ(click(service, 60)->error, "");
    std::vector<int> expected = {0};
    if (c.reported >= 0) expected.insert(expected.begin(), c.reported);
    ASSERT_TRUE(
        run_until([&] { return reported.size() >= expected.size() && reported.back() == 0; }));
    EXPECT_EQ(reported, expected) << c.id;
  }
  EXPECT_NE(click(service, 71)->error, "");  // no such entry: the host is told

  // An empty list removes the menu; the icon stays.
  set_menu({});
  EXPECT_TRUE(menu_layout(service).empty());
  EXPECT_TRUE(w.has_notify_icon());
}

TEST_F(TrayTest, PrimaryActionRestoresTheWindowAndRemovesTheIcon) {
  start_watcher();
  MainWindowImpl& w = window();
  std::string service = add_registered_icon(w);
  ASSERT_FALSE(service.empty());
  w.show(0);
  ASSERT_FALSE(visible());
  EXPECT_EQ(call(service, shell::kItemPath, "org.kde.StatusNotifierItem", "Activate",
                 g_variant_new("(ii)", 10, 10))
                ->error,
            "");
  EXPECT_TRUE(run_until([&] { return !w.has_notify_icon() && visible(); }));
  EXPECT_EQ(watcher_->read_line(), "unregistered " + service);

  // The page adds it again; twice is an error, and so is deleting twice.
  std::string again = add_registered_icon(w);
  EXPECT_NE(again, service);
  EXPECT_FALSE(w.add_notify_icon());
  EXPECT_EQ(w.last_error(), common::win_already_exists);
  EXPECT_TRUE(w.delete_notify_icon());
  EXPECT_EQ(watcher_->read_line(), "unregistered " + again);
  EXPECT_FALSE(w.delete_notify_icon());
  EXPECT_EQ(w.last_error(), common::win_element_not_found);
}

// The host's token goes to GTK with the next click: only a plain one is kept (the same check as
// a second start's token), and a token that is not plain drops the one before it.
TEST_F(TrayTest, HostActivationTokenIsKeptOnlyWhenPlain) {
  start_watcher();
  MainWindowImpl& w = window();
  std::string service = add_registered_icon(w);
  ASSERT_FALSE(service.empty());
  struct Case {
    std::string token;
    const char* kept;
  };
  const Case cases[] = {
      {"wl-4f2a:9", "wl-4f2a:9"},
      {"two words", ""},
      {"x11_TIME1", "x11_TIME1"},
      {"a\nrestore b", ""},
      {std::string(256, 't'), nullptr},  // nullptr: kept as given
      {std::string(257, 't'), ""},
      {"tab\there", ""},
      {"caf\xc3\xa9", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 40));
    EXPECT_EQ(call(service, shell::kItemPath, "org.kde.StatusNotifierItem",
                   "ProvideXdgActivationToken", g_variant_new("(s)", c.token.c_str()))
                  ->error,
              "");
    ASSERT_NE(w.notifier_item(), nullptr);
    EXPECT_EQ(w.notifier_item()->activation_token(), c.kept ? std::string(c.kept) : c.token);
  }
}

TEST_F(TrayTest, LeftClickRemovesTheIconAndRestoresTheWindow) {
  start_watcher();
  MainWindowImpl& w = window();
  ASSERT_TRUE(w.add_notify_icon());
  w.show(0);
  w.on_tray_activate();
  EXPECT_FALSE(w.has_notify_icon());
  EXPECT_TRUE(visible());
  EXPECT_TRUE(w.add_notify_icon());  // the page adds it again
}

TEST_F(TrayTest, WithoutATrayHostAddFails) {
  // No XEmbed tray either: the display is ours alone while the lock is held.
  testing_support::PointerLock tray("tray");
  for (bool watcher : {false, true}) {
    if (watcher) start_watcher(false);  // a watcher, but no host shows its items
    MainWindowImpl& w = window();
    EXPECT_FALSE(w.add_notify_icon()) << watcher;
    EXPECT_EQ(w.last_error(), common::win_timeout) << watcher;
    EXPECT_FALSE(w.has_notify_icon()) << watcher;
  }
}

TEST_F(TrayTest, WatcherQuittingBringsTheHiddenWindowBack) {
  start_watcher();
  MainWindowImpl& w = window();
  std::string service = add_registered_icon(w);
  ASSERT_FALSE(service.empty());
  w.show(0);
  ::kill(watcher_->pid(), SIGTERM);
  EXPECT_EQ(watcher_->wait(), 0);
  EXPECT_TRUE(run_until([&] { return !w.has_notify_icon() && visible(); }));

  // With no watcher left, the icon cannot come back (and nothing falls back to XEmbed, which
  // this display does not have while the lock is held).
  testing_support::PointerLock tray("tray");
  EXPECT_FALSE(w.add_notify_icon());
  EXPECT_EQ(w.last_error(), common::win_timeout);
}

TEST_F(TrayTest, HostLeavingBringsTheHiddenWindowBack) {
  start_watcher();
  MainWindowImpl& w = window();
  ASSERT_FALSE(add_registered_icon(w).empty());
  w.show(0);
  ::kill(watcher_->pid(), SIGUSR1);  // the watcher stays, its host goes
  EXPECT_EQ(watcher_->read_line(), "host gone");
  EXPECT_TRUE(run_until([&] { return !w.has_notify_icon() && visible(); }));
}

TEST_F(TrayTest, ContextMenuRequestShowsTheMenuOnlyWithItems) {
  start_watcher();
  MainWindowImpl& w = window();
  std::string service = add_registered_icon(w);
  ASSERT_FALSE(service.empty());
  auto context_menu = [&] {
    return call(service, shell::kItemPath, "org.kde.StatusNotifierItem", "ContextMenu",
                g_variant_new("(ii)", 20, 20));
  };
  EXPECT_EQ(context_menu()->error, "");         // no items: nothing to show
  GVariant* id = item_property(service, "Id");  // a round trip: the request has been handled
  if (id) g_variant_unref(id);
  shell_test::iterate();
  EXPECT_EQ(w.open_menu(), nullptr);
  w.set_notify_icon_menu({"Open", "-", "Exit"}, [](int) {});
  EXPECT_EQ(context_menu()->error, "");
  ASSERT_TRUE(run_until([&] { return w.open_menu() != nullptr; }));
  GList* items = gtk_container_get_children(GTK_CONTAINER(w.open_menu()));
  EXPECT_EQ(g_list_length(items), 3u);
  g_list_free(items);
  EXPECT_TRUE(w.has_notify_icon());
}

}  // namespace
