// The command parser and table, the command queue on the bridge thread, and the shutdown limit.
#include "zun/helpers.hpp"
#include "zun/launcher.hpp"
#include "zun/library.hpp"
#include "zun/log_lines.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

// A handler call as the test's table records it; the defaulted == lets EXPECT_EQ compare whole
// vectors, so both the order and the number of calls count.
struct Call {
  std::string handler;
  std::string argument;
  bool operator==(const Call&) const = default;
};

// The name is the text before the first bar and the argument is everything after it, later bars
// included. A leading bar makes the rest the name, so "|login" calls login with "" and "||" gives
// the name "|". Names match case and all, so "LOGIN" is logged as invalid.
TEST(ZunCommands, ParserSplitsAtTheFirstBarAndMatchesNamesExactly) {
  struct Case {
    const char* text;
    std::vector<Call> calls;
    const char* logged;  // "" when nothing is logged
  } cases[] = {
      {"login|abc", {{"login", "abc"}}, ""},
      {"execute", {{"execute", ""}}, ""},
      {"execute|foo|baz", {{"execute", "foo|baz"}}, ""},
      {"|login", {{"login", ""}}, ""},
      {"login|", {{"login", ""}}, ""},
      {"LOGIN|abc", {}, "Invalid command [LOGIN][abc]"},
      {"logout|x", {}, "Invalid command [logout][x]"},
      {"||", {}, "Invalid command [|][]"},
      {"execute|\xC3\xA9", {{"execute", "\xC3\xA9"}}, ""},
  };
  // Each case gets its own log capture, launcher and table, so a call or a log line left over from
  // one case cannot satisfy the next.
  for (const Case& c : cases) {
    zun_test::LogLines log;
    zun::CLauncher launcher(nullptr, nullptr);
    std::vector<Call> calls;
    launcher.command_table["login"] = [&](const std::string& a) { calls.push_back({"login", a}); };
    launcher.command_table["execute"] = [&](const std::string& a) {
      calls.push_back({"execute", a});
    };
    // The calls are checked right after this returns, so dispatch must run the handler before it
    // returns.
    launcher.dispatch(c.text);
    EXPECT_EQ(calls, c.calls) << c.text;
    // A case with an empty logged text checks only its calls; it does not assert that nothing was
    // logged.
    if (*c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << c.text;
    }
  }
}

// The library itself, linked in: commands reach the bridge thread in arrival order.
class ZunLibrary : public ::testing::Test {
 protected:
  // The bridge's socket folders go into a folder of the test's own, removed at the end (a bridge
  // thread abandoned by a shutdown may end after the test).
  static void SetUpTestSuite() {
    // The runtime folder has to be set before any library_init of the suite, since the bridge
    // makes its socket folders under XDG_RUNTIME_DIR.
    runtime = std::make_unique<testing_support::TempDir>(std::filesystem::path("/tmp"));
    setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
  }
  static void TearDownTestSuite() { runtime.reset(); }
  static inline std::unique_ptr<testing_support::TempDir> runtime;

  // This runs after every test, including those that already shut down themselves, so the shutdown
  // call must accept being repeated.
  void TearDown() override { zun::library_shutdown(); }
  zun_test::LogLines log;
  zun_test::FakePage page;
};

TEST_F(ZunLibrary, CommandsRunInArrivalOrderOnTheBridgeThread) {
  // No library_init has run yet, so this command only produces the "zun_command" log line checked
  // below and never an OnLogin.
  zun::library_command("login|before-init");  // logged, then lost
  zun::library_init(&zun_test::FakePage::callback, &page);
  for (int i = 1; i <= 5; ++i) zun::library_command(("login|user" + std::to_string(i)).c_str());
  // A count of 5 waits for the fifth l2w_getExeInfo question, that is, until every login has
  // reached its page question.
  ASSERT_TRUE(page.wait_for("l2w_getExeInfo", 5));
  // Shutting down before the log is read means no OnLogin line can still arrive while the lines
  // are collected.
  zun::library_shutdown();
  std::vector<std::string> logins;
  for (const std::string& line : log.lines()) {
    if (line.rfind("OnLogin [", 0) == 0) logins.push_back(line);
  }
  // Exact equality checks five lines in arrival order, with none missing or repeated.
  EXPECT_EQ(logins,
            (std::vector<std::string>{"OnLogin [user1]", "OnLogin [user2]", "OnLogin [user3]",
                                      "OnLogin [user4]", "OnLogin [user5]"}));
  EXPECT_TRUE(log.contains("zun_command : login|before-init"));
  EXPECT_TRUE(log.contains("zun_init"));
  EXPECT_TRUE(log.contains("zun_shutdown"));
  // After shutdown, a command is only logged and no handler runs.
  zun::library_command("login|after");
  EXPECT_TRUE(log.contains("zun_command : login|after"));
  EXPECT_FALSE(log.contains("OnLogin [after]"));
}

// All cases run on one initialised library, in order. From the cases: back-slashed paths are
// logged with forward slashes, and an answer without an exe part gets the folder plus
// "\Binaries\VAEL.exe".
TEST_F(ZunLibrary, LoginTakesTheExeInfo) {
  struct Case {
    const char* answer;
    const char* logged;
  } cases[] = {
      {"/games/vael", "exe info [/games/vael, /games/vael\\Binaries\\VAEL.exe]"},
      {"C:\\Games\\Vael|D:\\bin\\game.exe", "exe info [C:/Games/Vael, D:/bin/game.exe]"},
      {"|/opt/vael", "exe info [/opt/vael, /opt/vael\\Binaries\\VAEL.exe]"},
      {"*HKEY_LOCAL_MACHINE:SOFTWARE\\Vael:Path|/x/game", "exe info [/opt/vael, /x/game]"},
      {"*hkey_current_user:SOFTWARE\\Vael", "exe info [/opt/vael, /opt/vael\\Binaries\\VAEL.exe]"},
  };
  zun::library_init(&zun_test::FakePage::callback, &page);
  std::size_t asked = 0;
  // asked counts the questions so far, so each case waits for a new question rather than being
  // satisfied by an earlier one.
  for (const Case& c : cases) {
    page.answer("l2w_getExeInfo", c.answer);
    zun::library_command("login|u");
    ASSERT_TRUE(page.wait_for("l2w_getExeInfo", ++asked));
    EXPECT_TRUE(log.wait_for(c.logged)) << c.answer;
  }
  zun::library_shutdown();  // lets the last command finish
  // The answer of the last case is logged exactly as given, lower case included.
  EXPECT_TRUE(log.contains("GetPathFromInfo : *hkey_current_user:SOFTWARE\\Vael"));
}

// A handler blocked in a page question for longer than the limit: zun_shutdown gives up on the
// thread, which then asks the launcher nothing more.
TEST_F(ZunLibrary, ShutdownAbandonsABlockedBridgeAfterItsLimit) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The answer blocks the bridge thread inside its page question until the test sets release,
  // which holds it past shutdown's limit.
  page.on("l2w_getUserPermission", [&](const zun_test::Question&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return std::string("0");
  });
  zun::library_init(&zun_test::FakePage::callback, &page);
  zun::library_command("execute|en");
  ASSERT_TRUE(page.wait_for("l2w_getUserPermission"));
  zun::library_shutdown();
  EXPECT_TRUE(log.contains("the bridge thread did not end within 5000 ms; abandoned"));
  {
    std::lock_guard lock(m);
    release = true;
  }
  // Released only after shutdown has given up: the abandoned thread goes on to log "sls url : ",
  // but it asks neither l2w_getServerList nor l2w_gameEnd.
  cv.notify_all();
  EXPECT_TRUE(log.wait_for("sls url : "));
  EXPECT_TRUE(page.questions("l2w_getServerList").empty());
  EXPECT_TRUE(page.questions("l2w_gameEnd").empty());
}

}  // namespace
