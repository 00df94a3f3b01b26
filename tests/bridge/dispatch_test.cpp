// The UI side of a call: dispatch by kind, result and error scripts, completions, take-over,
// shutdown, the host's start and stop.
#include "bridge/host.hpp"
#include "bridge/ui_queue.hpp"

#include "api/test_api.hpp"
#include "common/error.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <map>

using namespace bridge;
using bridge_test::RecordingBrowser;
using bridge_test::RecordingFrame;

namespace {

// A module with one function per result type and the awkward cases.
class ProbeAPI : public api_base<ProbeAPI> {
 public:
  // One entry per result type the answer writer handles, plus functions that throw, take over
  // their completion or fail with a bare code.
  static const FunctionTable& functions() {
    static const FunctionTable table = {
        fn("probe.list", "items", "", CallKind::sync, &ProbeAPI::list),
        fn("probe.map", "", "", CallKind::sync, &ProbeAPI::map),
        fn("probe.flag", "b", "", CallKind::sync, &ProbeAPI::flag),
        fn("probe.add", "a, b", "", CallKind::sync, &ProbeAPI::add),
        fn("probe.half", "x", "", CallKind::sync, &ProbeAPI::half),
        fn("probe.u16", "s", "", CallKind::sync, &ProbeAPI::u16),
        fn("probe.record", "", "", CallKind::sync, &ProbeAPI::record),
        fn("probe.void", "", "", CallKind::sync, &ProbeAPI::nothing),
        fn("probe.sys", "", "", CallKind::sync, &ProbeAPI::sys),
        fn("probe.latin1", "", "", CallKind::sync, &ProbeAPI::latin1),
        fn("probe.odd", "", "", CallKind::sync, &ProbeAPI::odd),
        fn("probe.later", "", "", CallKind::sync, &ProbeAPI::later),
        fn("probe.code", "value", "", CallKind::sync, &ProbeAPI::code),
        fn("probe.wait", "tag", "", CallKind::async, &ProbeAPI::wait),
    };
    return table;
  }
  std::vector<std::string> list(const std::vector<std::string>& items) { return items; }
  std::map<std::string, std::uint32_t> map() { return {{"b", 2}, {"a", 1}}; }
  bool flag(bool b) { return !b; }
  int add(int a, int b) { return a + b; }
  double half(double x) { return x / 2; }
  std::u16string u16(std::u16string s) { return s + u"\u00E9"; }
  ScriptText record() { return {"{state:'seeding',}"}; }
  void nothing() {}
  // Expected answer: 'file_write:system:5'.
  void sys() { common::throw_error(common::win_error_code(5), "file_write"); }
  void latin1() { throw std::runtime_error("caf\xE9"); }
  // A thrown non-exception value is answered with "UNKNOWN_ERROR".
  void odd() { throw 7; }
  // Taking the completion makes the dispatcher's own answer do nothing; the test completes it
  // later.
  void later() { held = take_completion(); }
  // A code of 0 fulfils with undefined rather than rejecting.
  void code(int value) { take_completion()->fail_code(common::net_error_code(value)); }
  // Async, so it runs on the background thread; "block" waits on gate, letting tests queue calls
  // behind it, and active/overlap detect two runs at once.
  std::string wait(const std::string& tag) {
    if (active.fetch_add(1) != 0) ++overlap;
    if (tag == "block") gate.wait();
    order.push_back(tag);
    active.fetch_sub(1);
    return tag;
  }

  CompletionRef held;
  std::shared_future<void> gate;
  // Read only after the background thread has stopped or gone idle.
  std::vector<std::string> order;  // background thread only
  std::atomic<int> active{0}, overlap{0};
};

// Holds the instance the host's factory creates, so tests can reach it; reset in TearDown.
std::shared_ptr<ProbeAPI> g_probe;

// ProbeAPI comes first, then the shared test module's spec.
std::vector<ModuleSpec> probe_specs() {
  return {module_spec<ProbeAPI>("ProbeAPI",
                                [](const ModuleContext&) -> ModuleRef {
                                  g_probe = std::make_shared<ProbeAPI>();
                                  return g_probe;
                                }),
          TestAPI_Impl::spec()};
}

class Dispatch : public ::testing::Test {
 protected:
  // The gtest temporary directory serves as the game root.
  void SetUp() override {
    host = std::make_unique<BrowserAPI_Impl>(probe_specs(), ::testing::TempDir());
    host->start(browser);
  }
  // shutting_down is set around stop as in a real shutdown, then cleared so the next test starts
  // with it off.
  void TearDown() override {
    bridge::shutting_down = true;
    host->stop();
    bridge::shutting_down = false;
    g_probe.reset();
  }
  // A null frame sends answers to the browser's main frame.
  void call(const std::string& name, int id, ApiArgs args = {}, CallFrameRef frame = nullptr) {
    host->on_api_message(browser, ApiMessage{name, id, std::move(args)}, std::move(frame));
  }
  // Waits (bounded) until the browser has run n scripts, running UI tasks meanwhile.
  std::vector<std::string> wait_scripts(std::size_t n) {
    ui.run_until([&] {
      // The browser's record is read under its mutex.
      std::lock_guard lock(browser->mutex);
      return browser->scripts.size() >= n;
    });
    return browser->taken();
  }

  // Declaration order means the host is destroyed before the browser, the UI queue and the guard.
  bridge_test::ShutdownGuard guard;
  ScopedUiQueue ui;
  std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
  std::unique_ptr<BrowserAPI_Impl> host;
};

// Map keys come out sorted because std::map iterates in key order; a missing or wrongly typed int
// argument reads as 0.
TEST_F(Dispatch, SyncAnswersForEveryResultTypeAndError) {
  struct Case {
    std::string name;
    ApiArgs args;
    std::string script;
  };
  const Case cases[] = {
      {"probe.list",
       {std::vector<std::string>{"a", "b\"c"}},
       "launcher._end_call(1,[\"a\",\"b\\\"c\",],undefined)"},
      {"probe.list", {std::vector<std::string>{}}, "launcher._end_call(1,[],undefined)"},
      {"probe.map", {}, "launcher._end_call(1,{\"a\":1,\"b\":2,},undefined)"},
      {"probe.flag", {true}, "launcher._end_call(1,false,undefined)"},
      {"probe.add", {40, 2}, "launcher._end_call(1,42,undefined)"},
      {"probe.add", {-40}, "launcher._end_call(1,-40,undefined)"},  // missing argument reads 0
      {"probe.add", {std::string("x"), 2}, "launcher._end_call(1,2,undefined)"},  // wrong type: 0
      {"probe.half", {5.0}, "launcher._end_call(1,2.5,undefined)"},
      {"probe.u16", {std::string("caf")}, "launcher._end_call(1,\"caf\xC3\xA9\",undefined)"},
      {"probe.record", {}, "launcher._end_call(1,{state:'seeding',},undefined)"},
      {"probe.void", {}, "launcher._end_call(1,undefined,undefined)"},
      {"probe.sys", {}, "launcher._end_call(1,undefined,'file_write:system:5')"},
      {"probe.latin1", {}, "launcher._end_call(1,undefined,\"caf\\u00E9\")"},
      {"probe.odd", {}, "launcher._end_call(1,undefined,\"UNKNOWN_ERROR\")"},
      {"test.echo_sync",
       {std::string("it's \\ \"q\"\n")},
       "launcher._end_call(1,\"it\\'s \\\\ \\\"q\\\"\\u000A\",undefined)"},
      {"test.error_sync", {std::string("bad")}, "launcher._end_call(1,undefined,\"bad\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Same id each time; each check expects only this case's script, relying on taken() emptying
    // the record.
    call(c.name, 1, c.args);
    EXPECT_EQ(browser->taken(), std::vector<std::string>{c.script});
  }
}

// Answers go to the frame the call came from; nothing reaches the main frame.
TEST_F(Dispatch, AnswersGoToTheCallingFrameAndReportsToTheMainFrame) {
  auto frame = std::make_shared<RecordingFrame>();
  call("test.echo_sync", 0, {std::string("x")}, frame);
  EXPECT_EQ(frame->scripts, std::vector<std::string>{"launcher._end_call(0,\"x\",undefined)"});
  EXPECT_TRUE(browser->taken().empty());

  // The async answer arrives through the UI queue, so UI tasks are run until it is there.
  call("test.echo_async", 1, {std::string("y")}, frame);
  ui.run_until([&] { return frame->scripts.size() == 2; });
  ASSERT_EQ(frame->scripts.size(), 2u);
  EXPECT_EQ(frame->scripts[1], "launcher._end_call(1,\"y\",undefined)");

  // Console reports and the unknown-function alert go to the main frame.
  call("test.error_noresult", -1, {std::string("boom")}, frame);
  call("nobody.owns", 2, {}, frame);
  EXPECT_EQ(browser->taken(), (std::vector<std::string>{"var $err = \"boom\"; console.error($err);",
                                                        "alert('unknown function')"}));
  EXPECT_EQ(frame->scripts.size(), 2u);
}

// alert_noresult yields only its alert and bug1 yields nothing, while a sync function still
// answers even with id -1.
TEST_F(Dispatch, NoresultRunsOnlyWhatTheFunctionDoes) {
  call("test.alert_noresult", -1, {std::string("a\"b\n")});
  call("test.bug1", -1);
  call("probe.void", -1);  // a sync function called with -1 still answers id -1
  EXPECT_EQ(browser->taken(),
            (std::vector<std::string>{"alert(\"a\\\"b\\u000A\")",
                                      "launcher._end_call(-1,undefined,undefined)"}));
}

// Only the browser the host was started with is served; the stranger gets nothing either.
TEST_F(Dispatch, MessagesFromAnotherBrowserAreIgnored) {
  auto stranger = std::make_shared<RecordingBrowser>();
  host->on_api_message(stranger, ApiMessage{"test.echo_sync", 0, {std::string("x")}});
  EXPECT_TRUE(browser->taken().empty());
  EXPECT_TRUE(stranger->taken().empty());
}

TEST_F(Dispatch, AsyncRunsInOrderOnBgThreadWhileSyncIsAnsweredAtOnce) {
  std::promise<void> gate;
  g_probe->gate = gate.get_future().share();
  // Holds the background thread so the second async call queues behind it while a sync call is
  // answered at once.
  call("probe.wait", 1, {std::string("block")});
  call("probe.wait", 2, {std::string("second")});
  call("test.echo_sync", 3, {std::string("now")});
  EXPECT_EQ(browser->taken(), std::vector<std::string>{"launcher._end_call(3,\"now\",undefined)"});
  gate.set_value();
  const auto scripts = wait_scripts(2);
  EXPECT_EQ(scripts, (std::vector<std::string>{"launcher._end_call(1,\"block\",undefined)",
                                               "launcher._end_call(2,\"second\",undefined)"}));
  EXPECT_EQ(g_probe->overlap.load(), 0);
}

// The sync answer (5) is first because the async one goes through the background thread and then
// the UI queue.
TEST_F(Dispatch, AsyncErrorsRejectLikeSyncOnes) {
  call("test.error_async", 4, {std::string("same text")});
  call("test.error_sync", 5, {std::string("same text")});
  auto scripts = wait_scripts(2);
  EXPECT_EQ(scripts, (std::vector<std::string>{"launcher._end_call(5,undefined,\"same text\")",
                                               "launcher._end_call(4,undefined,\"same text\")"}));
}

TEST_F(Dispatch, NothingReachesThePageOnceShuttingDown) {
  std::promise<void> gate;
  g_probe->gate = gate.get_future().share();
  call("probe.wait", 1, {std::string("block")});  // running when the window closes
  bridge::shutting_down = true;
  // Once shutting_down is set, the call is never posted, so "dropped" never runs.
  call("probe.wait", 2, {std::string("dropped")});  // arrives too late: never posted
  gate.set_value();
  // Let the background thread finish, then run whatever it posted.
  std::promise<void> idle;
  // The queue is FIFO, so this task running proves "block" has finished and posted its answer.
  host->bg_thread()->post([&] { idle.set_value(); });
  idle.get_future().wait();
  // The posted answer is run here and dropped because shutdown is under way.
  ui.run_pending();
  EXPECT_TRUE(browser->taken().empty());
  host->stop();
  EXPECT_EQ(g_probe->order, std::vector<std::string>{"block"});
}

TEST_F(Dispatch, TakenOverCompletionAnswersLaterFromAnyThread) {
  call("probe.later", 6);
  EXPECT_TRUE(browser->taken().empty());  // the dispatcher's own answer had no effect
  ASSERT_TRUE(g_probe->held);
  EXPECT_EQ(g_probe->held->call_id(), 6);
  // Completing from another thread posts the answer to the UI queue instead of running it there.
  std::thread([held = g_probe->held] { held->complete("\"done\""); }).join();
  EXPECT_TRUE(browser->taken().empty());  // posted, not run on the worker
  EXPECT_EQ(wait_scripts(1), std::vector<std::string>{"launcher._end_call(6,\"done\",undefined)"});

  // Releasing the only reference without completing produces no answer at all.
  call("probe.later", 7);  // taken over and never completed: nothing, ever
  g_probe->held.reset();
  ui.run_pending();
  EXPECT_TRUE(browser->taken().empty());
}

TEST_F(Dispatch, BareErrorCodes) {
  call("probe.code", 8, {404});
  call("probe.code", 9, {0});
  call("probe.code", 10, {-3});
  EXPECT_EQ(browser->taken(),
            (std::vector<std::string>{"launcher._end_call(8,undefined,'n/a:net:404')",
                                      "launcher._end_call(9,undefined,undefined)",
                                      "launcher._end_call(10,undefined,'n/a:net:-3')"}));
}

// Moving a completion leaves the source detached: id -1, no frame, and complete or fail on it does
// nothing.
TEST(Completion, TakingOverDetachesTheOriginal) {
  bridge_test::ShutdownGuard guard;
  ScopedUiQueue ui;
  auto browser = std::make_shared<RecordingBrowser>();
  auto frame = std::make_shared<RecordingFrame>();
  CompletionCallback original(12, browser, frame);
  CompletionCallback mine(std::move(original));
  EXPECT_TRUE(original.detached());
  EXPECT_EQ(original.call_id(), -1);
  EXPECT_EQ(original.frame(), nullptr);
  original.complete("1");
  original.fail("2");
  EXPECT_TRUE(frame->scripts.empty());
  EXPECT_TRUE(original.script().empty());

  // Given a frame, the answer goes there, not to the browser.
  mine.fail("'x'");  // on the UI thread: runs before fail returns
  EXPECT_EQ(frame->scripts, std::vector<std::string>{"launcher._end_call(12,undefined,'x')"});
  EXPECT_EQ(mine.script(), "launcher._end_call(12,undefined,'x')");
  EXPECT_TRUE(browser->taken().empty());
}

TEST(Completion, PostedAnswerIsDroppedWhenShutdownComesFirst) {
  bridge_test::ShutdownGuard guard;
  ScopedUiQueue ui;
  auto browser = std::make_shared<RecordingBrowser>();
  auto done = std::make_shared<CompletionCallback>(3, browser);
  // From a worker thread the answer is queued, not run.
  std::thread([done] { done->complete("true"); }).join();
  EXPECT_EQ(ui.queued(), 1u);
  bridge::shutting_down = true;
  // The queued answer sees shutting_down and is dropped.
  ui.run_pending();
  EXPECT_TRUE(browser->taken().empty());

  bridge::shutting_down = true;  // and on the UI thread it does not run at all
  done->complete("true");
  EXPECT_TRUE(browser->taken().empty());
  // During shutdown nothing is even queued.
  post_script(browser, "late()");
  EXPECT_EQ(ui.queued(), 0u);
}

// ---- the host's start and stop ---------------------------------------------------------------

struct Log {
  std::vector<std::string> events;
};
Log* g_log = nullptr;
// Destructors log this count, proving tasks posted from shutdown ran before any module was
// released.
std::atomic<int> g_bg_ran{0};  // tasks the modules posted from shutdown that have run

// Each N is a distinct module type with its own table, so two can be registered together.
template <int N>
class Recorder : public api_base<Recorder<N>> {
 public:
  explicit Recorder(const ModuleContext& context) {
    g_log->events.push_back("create" + std::to_string(N) + " " + context.game_root.string());
  }
  ~Recorder() override {
    g_log->events.push_back("destroy" + std::to_string(N) + " bg=" + std::to_string(g_bg_ran));
  }
  static const FunctionTable& functions() {
    static const FunctionTable table = {
        fn("rec.same", "", "", CallKind::sync, &Recorder::same),
        fn("rec.only" + std::to_string(N), "", "", CallKind::sync, &Recorder::same)};
    return table;
  }
  void attach(BrowserRef browser, BgThread* bg) override {
    // Logs "ok" only when both the browser and the background thread are given.
    g_log->events.push_back("attach" + std::to_string(N) + (browser && bg ? " ok" : " null"));
    api_base<Recorder<N>>::attach(std::move(browser), bg);
  }
  void shutdown() override {
    g_log->events.push_back("shutdown" + std::to_string(N));
    // The background thread still runs here: a last task posted now is finished by stop,
    // before any module is released.
    this->bg_thread()->post([] { ++g_bg_ran; });
  }
  int same() { return N; }
};

// start changes the working directory to the canonical root, so it is saved and restored.
TEST(Host, StartAndStopInTheirOrder) {
  bridge_test::ShutdownGuard guard;
  ScopedUiQueue ui;
  Log log;
  g_log = &log;
  g_bg_ran = 0;
  const auto cwd = std::filesystem::current_path();
  const auto root = std::filesystem::path(::testing::TempDir()) / "bridge-host-root";
  std::filesystem::create_directories(root);
  auto browser = std::make_shared<RecordingBrowser>();
  {
    BrowserAPI_Impl host({module_spec<Recorder<1>>("R1"), module_spec<Recorder<2>>("R2")}, root);
    EXPECT_NE(host.prelude().find("launcher.rec.only2="), std::string::npos);  // before start
    // Two functions for each of two modules; the duplicate rec.same counts twice.
    EXPECT_EQ(host.signatures().size(), 4u);
    host.start(browser);
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(root));
    EXPECT_EQ(host.browser(), browser);
    ASSERT_NE(host.bg_thread(), nullptr);

    // First match wins, registry order.
    host.on_api_message(browser, ApiMessage{"rec.same", 0, {}});
    host.on_api_message(browser, ApiMessage{"rec.only2", 1, {}});
    EXPECT_EQ(browser->taken(), (std::vector<std::string>{"launcher._end_call(0,1,undefined)",
                                                          "launcher._end_call(1,2,undefined)"}));

    // The expected log shows hooks run after every module is destroyed.
    host.add_stop_hook([&] { log.events.push_back("hook"); });
    bridge::shutting_down = true;
    host.stop();
    log.events.push_back("stopped");
    EXPECT_TRUE(host.stopped());
    EXPECT_EQ(host.browser(), nullptr);
    EXPECT_EQ(host.bg_thread(), nullptr);
    // After stop, messages are ignored.
    host.on_api_message(browser, ApiMessage{"rec.same", 2, {}});
    EXPECT_TRUE(browser->taken().empty());
  }
  std::filesystem::current_path(cwd);
  const std::string r = root.string();
  // Creation precedes attach for all modules, then all shutdowns, then destruction with both
  // posted tasks done.
  EXPECT_EQ(log.events, (std::vector<std::string>{
                            "create1 " + r, "create2 " + r, "attach1 ok", "attach2 ok", "shutdown1",
                            "shutdown2", "destroy1 bg=2", "destroy2 bg=2", "hook", "stopped"}));
  g_log = nullptr;
}

TEST(Host, DestructorStopsAndDefaultRootIsAboveTheExecutableFolder) {
  bridge_test::ShutdownGuard guard;
  ScopedUiQueue ui;
  Log log;
  g_log = &log;
  const auto cwd = std::filesystem::current_path();
  {
    BrowserAPI_Impl host({module_spec<Recorder<1>>("R1")});
    host.start(std::make_shared<RecordingBrowser>());
    // The executable's own path on Linux; the default root is two levels up.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(host.game_root(), exe.parent_path().parent_path());
  }
  std::filesystem::current_path(cwd);
  // With one module and no hook, its destruction is the last event.
  EXPECT_EQ(log.events.back().substr(0, 8), "destroy1");
  g_log = nullptr;
}

}  // namespace
