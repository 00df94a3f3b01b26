// The window page module against a fake main window: which window operation each page function
// reaches with which arguments, the console report of tray failures, the tray menu callback.
#include "api/main_window.hpp"
#include "api/window_api.hpp"

#include "bridge/flags.hpp"
#include "bridge/host.hpp"
#include "bridge/render.hpp"
#include "bridge/ui_queue.hpp"
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Records each operation as "name(a,b)" in `calls` and keeps a tray icon flag with the error rules
// the tests expect. A second add fails with win_already_exists, and a delete without an icon fails
// with win_element_not_found; either failure is stored for last_error.
class FakeWindow : public api::MainWindow {
 public:
  void* window_handle() const override { return nullptr; }
  api::WindowRect browser_rect() const override { return {}; }
  void set_browser_window(void*) override {}
  bool resize(int cx, int cy) override { return log("resize", cx, cy), true; }
  void hide_splash(unsigned delay) override { log("hide_splash", static_cast<int>(delay)); }
  int show(int command) override { return log("show", command), 1; }
  bool add_notify_icon() override {
    log("add_notify_icon");
    if (icon) last = common::win_already_exists;
    // With no icon, the assignment sets the flag and yields true; with an icon, && stops at once
    // and returns false, leaving the state unchanged.
    return !icon && (icon = true);
  }
  bool delete_notify_icon() override {
    log("delete_notify_icon");
    if (!icon) last = common::win_element_not_found;
    // With an icon, the flag is cleared and !false yields true; without one, && stops and returns
    // false.
    return icon && !(icon = false);
  }
  void begin_move() override { log("begin_move"); }
  void move_to(int x, int y) override { log("move_to", x, y); }
  void move_by(int dx, int dy) override { log("move_by", dx, dy); }
  void minimize() override { log("minimize"); }
  void close() override { log("close"); }
  // `last` is never reset on success, so it holds the most recent failure.
  int last_error() const override { return last; }
  void set_notify_icon_menu(std::vector<std::string> list, MenuCallback cb) override {
    items = std::move(list);
    callback = std::move(cb);
  }
  void clear_menu_callback() override { callback = nullptr; }

  // Missing arguments print as 0: minimize() logs "minimize(0,0)" and move_to(10,-20) logs
  // "move_to(10,-20)".
  void log(const std::string& op, int a = 0, int b = 0) {
    calls.push_back(op + "(" + std::to_string(a) + "," + std::to_string(b) + ")");
  }
  std::vector<std::string> calls;
  std::vector<std::string> items;
  MenuCallback callback;
  bool icon = false;
  int last = 0;
};

// Keeps every script the bridge sends to the page, which is how tests see console errors and menu
// callbacks.
class RecordingBrowser : public bridge::Browser {
 public:
  void run_script(const std::string& script) override { scripts.push_back(script); }
  std::vector<std::string> scripts;
};

class WindowApiTest : public ::testing::Test {
 protected:
  // The fake is installed as the main window before the host is built with only the window module
  // and started.
  void SetUp() override {
    bridge::shutting_down = false;
    window_ = std::make_shared<FakeWindow>();
    api::set_main_window(window_);
    host_ = std::make_unique<bridge::BrowserAPI_Impl>(
        std::vector<bridge::ModuleSpec>{WindowAPI_Impl::spec()}, std::filesystem::current_path());
    browser_ = std::make_shared<RecordingBrowser>();
    host_->start(browser_);
  }
  // Sets shutting_down before stop, as the menu test does, then detaches the main window. The flag
  // is cleared again so it does not leak into other tests.
  void TearDown() override {
    bridge::shutting_down = true;
    host_->stop();
    host_.reset();
    api::set_main_window(nullptr);
    bridge::shutting_down = false;
  }
  void call(const std::string& name, bridge::ApiArgs args = {}) {
    // Feeds the call in as a page message from browser_.
    host_->on_api_message(browser_, bridge::ApiMessage{name, -1, std::move(args)});
  }
  // std::exchange returns the recorded calls and empties the list, so each check sees only the
  // calls since the one before.
  std::vector<std::string> calls() { return std::exchange(window_->calls, {}); }

  bridge::ScopedUiQueue ui_;
  std::shared_ptr<FakeWindow> window_;
  std::unique_ptr<bridge::BrowserAPI_Impl> host_;
  std::shared_ptr<RecordingBrowser> browser_;
};

// Prefixed names, unprefixed names and the aliases begin_move_2, makeFrameless and resizeToClient
// each reach exactly one window call, with their arguments in order.
TEST_F(WindowApiTest, EveryNameReachesItsWindowOperation) {
  struct Case {
    const char* name;
    bridge::ApiArgs args;
    const char* call;
  } cases[] = {
      {"wnd.beginMove", {}, "begin_move(0,0)"},
      {"begin_move_2", {}, "begin_move(0,0)"},
      {"wnd.moveTo", {10, -20}, "move_to(10,-20)"},
      {"moveTo", {10, -20}, "move_to(10,-20)"},
      {"wnd.moveBy", {-5, 7}, "move_by(-5,7)"},
      {"moveBy", {-5, 7}, "move_by(-5,7)"},
      {"wnd.makeFrameless", {800, 600}, "resize(800,600)"},
      {"makeFrameless", {800, 600}, "resize(800,600)"},
      {"resizeToClient", {800, 600}, "resize(800,600)"},
      {"wnd.minimize", {}, "minimize(0,0)"},
      {"minimize", {}, "minimize(0,0)"},
      {"wnd.show", {0}, "show(0,0)"},
      {"show", {5}, "show(5,0)"},
      {"wnd.close", {}, "close(0,0)"},
      {"close", {}, "close(0,0)"},
      {"wnd.add_notify_icon", {}, "add_notify_icon(0,0)"},
      {"wnd.delete_notify_icon", {}, "delete_notify_icon(0,0)"},
  };
  for (Case& c : cases) {
    call(c.name, c.args);
    EXPECT_EQ(calls(), std::vector<std::string>{c.call}) << c.name;
  }
  EXPECT_TRUE(browser_->scripts.empty());  // noresult: nothing goes back on success
}

// The second add and the second delete fail. Each failure yields one script that assigns the text
// to $err and logs it, and the text ends with ":system:" and last_error: 183 for the add
// (win_already_exists) and 1168 for the delete (win_element_not_found).
TEST_F(WindowApiTest, TrayFailureGoesToTheConsoleWithTheWindowsValue) {
  call("wnd.add_notify_icon");
  call("wnd.add_notify_icon");
  call("wnd.delete_notify_icon");
  call("wnd.delete_notify_icon");
  ASSERT_EQ(browser_->scripts.size(), 2u);
  for (const std::string& script : browser_->scripts) {
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(script.rfind("var $err = '", 0), 0u) << script;
    EXPECT_NE(script.find("; console.error($err);"), std::string::npos) << script;
  }
  EXPECT_NE(browser_->scripts[0].find(":system:183'"), std::string::npos) << browser_->scripts[0];
  EXPECT_NE(browser_->scripts[1].find(":system:1168'"), std::string::npos) << browser_->scripts[1];
}

// A click at position 2 becomes a script calling launcher.wnd.on_notify_icon_menu(2). After
// shutdown the window holds no callback, so a later tray click cannot reach the stopped bridge.
TEST_F(WindowApiTest, MenuClicksCallThePageUntilTheBridgeStops) {
  call("wnd.set_notify_icon_menu", {std::vector<std::string>{"Open", "-", "Exit"}});
  EXPECT_EQ(window_->items, (std::vector<std::string>{"Open", "-", "Exit"}));
  ASSERT_TRUE(window_->callback);
  window_->callback(2);
  EXPECT_EQ(browser_->scripts, std::vector<std::string>{"launcher.wnd.on_notify_icon_menu(2)"});

  // An empty list is still passed on to the window.
  call("wnd.set_notify_icon_menu", {std::vector<std::string>{}});
  EXPECT_TRUE(window_->items.empty());

  bridge::shutting_down = true;
  host_->stop();
  EXPECT_FALSE(window_->callback);
}

// With no main window, move, show and menu calls are dropped silently, but add_notify_icon still
// reports to the console, with the value 1400.
TEST_F(WindowApiTest, WithoutAMainWindowNothingHappensButTrayCallsReport) {
  api::set_main_window(nullptr);
  call("wnd.moveTo", {1, 2});
  call("wnd.show", {5});
  call("wnd.set_notify_icon_menu", {std::vector<std::string>{"A"}});
  EXPECT_TRUE(browser_->scripts.empty());
  call("wnd.add_notify_icon");
  ASSERT_EQ(browser_->scripts.size(), 1u);
  EXPECT_NE(browser_->scripts[0].find(":system:1400'"), std::string::npos);
  EXPECT_TRUE(calls().empty());
}

// The render side checks the argument count before anything is sent.
class Number : public bridge::ScriptValue {
 public:
  // Every numeric conversion returns v_, and to_bool is true for any nonzero value.
  explicit Number(int v) : v_(v) {}
  std::string to_string() const override { return std::to_string(v_); }
  int to_int() const override { return v_; }
  double to_double() const override { return v_; }
  bool to_bool() const override { return v_ != 0; }
  std::vector<std::string> to_string_list() const override { return {}; }

 private:
  int v_;
};
// Only to_string is overridden, so read as a number this value is 0; it carries the function name.
class Text : public Number {
 public:
  explicit Text(std::string s) : Number(0), s_(std::move(s)) {}
  std::string to_string() const override { return s_; }

 private:
  std::string s_;
};

// A call packs only when the argument count matches the function's signature: moveTo takes 2,
// beginMove 0 and show 1. The unprefixed alias is checked the same way. On failure, `exception`
// holds the message.
TEST_F(WindowApiTest, ArgumentCountsAreCheckedInThePage) {
  const bridge::SignatureTable& table = host_->signatures();
  struct Case {
    const char* name;
    int count;
    bool packed;
  } cases[] = {
      {"wnd.moveTo", 1, false}, {"wnd.moveTo", 2, true},    {"wnd.moveTo", 3, false},
      {"moveTo", 1, false},     {"wnd.beginMove", 0, true}, {"wnd.beginMove", 1, false},
      {"wnd.show", 1, true},    {"show", 0, false},
  };
  for (const Case& c : cases) {
    Text name(c.name);
    Number id(-1), arg(3);
    // The first two values are the function name and the call id, so c.count counts only the
    // function's own arguments.
    std::vector<const bridge::ScriptValue*> args = {&name, &id};
    for (int i = 0; i < c.count; ++i) args.push_back(&arg);
    bridge::ApiMessage message;
    std::string exception;
    EXPECT_EQ(bridge::pack_api_call("api_call", args, table, message, exception), c.packed)
        << c.name << " " << c.count;
    if (!c.packed) {
      EXPECT_EQ(exception, "invalid number of arguments") << c.name;
    }
  }
}

// The prelude holds the window section with the menu callback and its proto string, stubs for both
// prefixed and unprefixed names, and the help text for show.
TEST_F(WindowApiTest, PreludeHasTheCallbackBlockAndEveryStub) {
  std::string prelude = host_->prelude();
  EXPECT_NE(prelude.find("// --- window ---\nlauncher.wnd.on_notify_icon_menu = function(idx) {"),
            std::string::npos);
  EXPECT_NE(prelude.find("launcher.wnd.on_notify_icon_menu.proto='launcher.wnd.on_notify_icon_menu"
                         "(idx)';"),
            std::string::npos);
  for (const char* stub :
       {"\nlauncher.wnd.beginMove=function() {\n", "\nlauncher.moveTo=function(x, y) {\n",
        "\nlauncher.resizeToClient=function(cx, cy) {\n",
        "\nlauncher.wnd.set_notify_icon_menu=function(items) {\n",
        "launcher.wnd.show.help='Sets window show state. 0 - hide, 5 - show. "
        "See the Win32 ShowWindow function for details';"})
    EXPECT_NE(prelude.find(stub), std::string::npos) << stub;
  // 18 equals the 17 names exercised in the first test plus wnd.set_notify_icon_menu. As every
  // entry is noresult, a successful call sends nothing back.
  EXPECT_EQ(WindowAPI_Impl::functions().size(), 18u);
  for (const auto& entry : WindowAPI_Impl::functions())
    EXPECT_EQ(entry.kind, bridge::CallKind::noresult) << entry.name;
}

}  // namespace
