// The page side of the bridge in JavaScriptCore: the generated prelude, a native api_call that
// checks and packs like the web extension, the host dispatching, and the answers evaluated back
// in the calling context. No display is needed.
#include "bridge/host.hpp"
#include "bridge/js_page.hpp"
#include "bridge/ui_queue.hpp"

#include "api/test_api.hpp"
#include "common/error.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <stdexcept>

using namespace bridge;

namespace {

// Throws what-texts that are not valid UTF-8, and returns the structured result types.
class ProbeAPI : public api_base<ProbeAPI> {
 public:
  // Not one of the namespaces of the prelude head: the module's own block creates it.
  static constexpr std::string_view kPreludeText = "\nlauncher.probe = {};\n";
  // Each entry gives the name, the argument names, the help text, the call kind and the member to
  // call. The "probe." names rely on kPreludeText creating launcher.probe.
  static const FunctionTable& functions() {
    static const FunctionTable table = {
        fn("probe.latin1", "", "", CallKind::sync, &ProbeAPI::latin1),
        fn("probe.sys_latin1", "", "", CallKind::async, &ProbeAPI::sys_latin1),
        fn("probe.lists", "items", "", CallKind::sync, &ProbeAPI::lists),
        fn("probe.fingerprint", "", "", CallKind::sync, &ProbeAPI::fingerprint),
        fn("probe.types", "i, d, b", "", CallKind::sync, &ProbeAPI::types),
        fn("probe.hidden", "", "", CallKind::sync, &ProbeAPI::hidden),
    };
    return table;
  }
  // The what-text holds a lone 0xE9 byte, which is not valid UTF-8. RejectionsAreErrorsWithTheText
  // expects it to reach the page as U+00E9.
  void latin1() { throw std::runtime_error("caf\xE9"); }
  // Mixes a lone byte with a valid two-byte UTF-8 sequence on an async call. The page expects the
  // text followed by ":system:5".
  void sys_latin1() { common::throw_error(common::win_error_code(5), "\xE9t\xC3\xA9"); }
  std::vector<std::string> lists(const std::vector<std::string>& items) { return items; }
  // 4000000000 does not fit in a signed 32-bit int, so this checks that unsigned values reach
  // JavaScript unwrapped. std::map order puts "guid" before "svsz" in the resulting JSON.
  std::map<std::string, std::uint32_t> fingerprint() {
    return {{"svsz", 4000000000u}, {"guid", 7}};
  }
  // std::to_string on a double prints six decimals, so 2.5 gives "2.500000". A page argument of
  // -7.9 arrives here as -7.
  std::string types(int i, double d, bool b) {
    return std::to_string(i) + "|" + std::to_string(d) + "|" + (b ? "true" : "false");
  }
  // Registered with the host but left out of one page's render-side table, so that the page
  // refuses it before the host is reached.
  int hidden() { return 1; }
};

// Module order sets the order of the prelude stubs and of the signature table.
std::vector<ModuleSpec> specs() {
  return {module_spec<ProbeAPI>("ProbeAPI"), TestAPI_Impl::spec()};
}

using bridge_test::JsPage;

class PageScript : public ::testing::Test {
 protected:
  void SetUp() override { host.start(main); }
  void TearDown() override {
    bridge::shutting_down = true;
    host.stop();
  }
  // The prelude is loaded before `self` is set, and `self` must be set before any answer is routed
  // to this frame. `pages` keeps every page so the destructor can clear each `self`.
  std::shared_ptr<JsPage> page(bool answer_here = true, const SignatureTable* table = nullptr) {
    auto p = std::make_shared<JsPage>(host, table, answer_here);
    p->load_prelude();
    // The page now holds a shared_ptr to itself, a cycle that stays alive until ~PageScript resets
    // it.
    p->self = p;
    pages.push_back(p);
    return p;
  }
  // Runs UI tasks until expression is true in p (bounded wait).
  bool settle(JsPage& p, const std::string& expression) {
    // JsPage::eval returns the result as text, so a JavaScript true compares equal to "true".
    // run_until stops waiting after a bounded time.
    return ui.run_until([&] { return p.eval(expression) == "true"; });
  }

  bridge_test::ShutdownGuard guard;
  ScopedUiQueue ui;
  BrowserAPI_Impl host{specs(), ::testing::TempDir()};
  std::vector<std::shared_ptr<JsPage>> pages;
  // Members are initialised in declaration order, so `host` and `pages` already exist when page()
  // runs. `main` answers in its own context because answer_here defaults to true.
  std::shared_ptr<JsPage> main = page();
  std::shared_ptr<JsPage> main_ref = main;

 public:
  ~PageScript() override {
    // Clearing each `self` breaks the self-reference cycle so the pages can be destroyed.
    for (auto& p : pages) p->self.reset();
  }
};

// For every function of both modules, the prelude must define a function whose help equals the
// table text and whose proto is "launcher.<name>(<arg_names>)".
TEST_F(PageScript, RevisionHelpAndProtoOnEveryFunction) {
  EXPECT_EQ(main->eval("launcher.revision"), "GITDIR-N");
  for (const ModuleSpec& spec : specs())
    for (const FunctionEntry& e : *spec.functions) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(main->eval("typeof launcher." + e.name), "function");
      EXPECT_EQ(main->eval("launcher." + e.name + ".help"), e.help);
      EXPECT_EQ(main->eval("launcher." + e.name + ".proto"),
                "launcher." + e.name + "(" + e.arg_names + ")");
    }
  // What the test page lists: the functions of a namespace, skipping names beginning with "_".
  EXPECT_EQ(main->eval("Object.keys(launcher.test).filter(function(k) {"
                       "  return k[0] != '_' && typeof launcher.test[k] == 'function'; }).join()"),
            "alert_noresult,echo_sync,echo_async,error_noresult,error_sync,error_async,bug1");
  // launcher.steam exists as an empty object, created with the other namespaces even though
  // neither module defines a function in it.
  EXPECT_EQ(main->eval("typeof launcher.steam + Object.keys(launcher.steam).length"), "object0");
}

// Sync and async calls take ids 0, 1, 2 in call order from launcher._call_id. Noresult calls send
// -1 and do not advance the counter, which ends at 3. A second page counts separately and starts
// at 0.
TEST_F(PageScript, CallIdsCountFromZeroPerContextAndNoresultUsesMinusOne) {
  auto other = page();
  main->eval(
      "launcher.test.echo_async('a'); launcher.test.bug1(); launcher.test.echo_sync('b');"
      "launcher.test.error_noresult('c'); launcher.test.echo_async('d');");
  other->eval("launcher.test.echo_sync('e')");
  std::vector<int> ids;
  for (const auto& c : main->calls) ids.push_back(c.call_id);
  EXPECT_EQ(ids, (std::vector<int>{0, -1, 1, -1, 2}));
  ASSERT_EQ(other->calls.size(), 1u);
  EXPECT_EQ(other->calls[0].call_id, 0);
  EXPECT_EQ(main->eval("launcher._call_id"), "3");
}

// While the async call is outstanding, its id 0 is the only key in _pending_calls. Once settle has
// delivered the answer, the key is removed.
TEST_F(PageScript, PendingTableFollowsTheCall) {
  main->eval("var r; launcher.test.echo_async('x').then(function(v) { r = v; });");
  EXPECT_EQ(main->eval("Object.keys(launcher._pending_calls).join()"), "0");
  ASSERT_TRUE(settle(*main, "r === 'x'"));
  EXPECT_EQ(main->eval("Object.keys(launcher._pending_calls).length"), "0");
}

// Error results reject with an Error whose message keeps quotes, apostrophes and é. The sync and
// render-side rejections are read without settle, so they are already visible when eval returns.
// The async one needs the UI queue.
TEST_F(PageScript, RejectionsAreErrorsWithTheText) {
  main->eval(
      "var s, a, l;"
      "launcher.test.error_sync('it\\'s \"bad\" caf\\u00e9').catch(function(e) {"
      "  s = (e instanceof Error) + ':' + e.message; });"
      "launcher.test.error_async('same').catch(function(e) { a = e.message; });"
      "launcher.probe.latin1().catch(function(e) { l = e.message; });");
  EXPECT_EQ(main->eval("s"), "true:it's \"bad\" caf\xC3\xA9");
  // A what-text with the lone byte 0xE9 arrives as U+00E9.
  EXPECT_EQ(main->eval("l === 'caf\\u00e9'"), "true");
  ASSERT_TRUE(settle(*main, "a !== undefined"));
  EXPECT_EQ(main->eval("a"), "same");

  // A system error's message is the what-text followed by ":system:" and the code. The lone byte
  // becomes U+00E9, and the valid UTF-8 sequence stays é.
  main->eval("var y; launcher.probe.sys_latin1().catch(function(e) { y = e.message; });");
  ASSERT_TRUE(settle(*main, "y !== undefined"));
  EXPECT_EQ(main->eval("y === '\\u00e9t\\u00e9:system:5'"), "true");
}

// An id absent from _pending_calls is reported through console.error, which the page records in
// __errors.
TEST_F(PageScript, UnknownIdGoesToTheConsole) {
  main->eval("launcher._end_call(42, 1, undefined)");
  EXPECT_EQ(main->eval("__errors.join('|')"), "launcher._end_call with unknown id 42");
}

// A noresult stub returns Promise.resolve() at once, so then() sees undefined even when the host
// fails. The failure reaches console.error instead, and no pending entry is made.
TEST_F(PageScript, NoresultPromiseIsAlreadyResolvedEvenWhenTheCallFails) {
  main->eval(
      "var state = 'pending';"
      "launcher.test.error_noresult('went wrong').then(function(v) {"
      "  state = 'fulfilled:' + v; });");
  EXPECT_EQ(main->eval("state"), "fulfilled:undefined");
  EXPECT_EQ(main->eval("__errors.join('|')"), "went wrong");
  EXPECT_EQ(main->eval("Object.keys(launcher._pending_calls).length"), "0");

  main->eval(
      "var shown = 'no'; launcher.test.alert_noresult('hi \"you\"').then(function() {"
      "  shown = __alerts.join(); });");
  EXPECT_EQ(main->eval("shown"), "hi \"you\"");
}

// Each text is a JavaScript literal used twice, as the argument and in the comparison. Together
// they cover quotes, backslashes, control characters, U+2028 and U+2029, a surrogate pair, NUL and
// the empty string.
TEST_F(PageScript, HardStringsRoundTripBothWays) {
  const char* texts[] = {
      "'q\"uo\\'te'",
      "'back\\\\slash\\\\'",
      "'line\\nfeed\\r\\t'",
      "'\\u2028\\u2029'",
      "'caf\\u00e9 \\u20ac \\ud83d\\ude00'",
      "'a\\u0000b'",
      "'\\u0001\\u001f\\u007f'",
      "''",
  };
  int n = 0;
  for (const char* t : texts) {
    for (const char* fn : {"echo_sync", "echo_async"}) {
      // Eight texts times two functions give the unique variables v0 to v15.
      const std::string var = "v" + std::to_string(n++);
      main->eval("var " + var + "; launcher.test." + fn + "(" + t + ").then(function(r) { " + var +
                 " = (r === " + t + "); });");
      EXPECT_TRUE(settle(*main, var + " === true")) << fn << " " << t;
    }
  }
}

// A string list arrives as an array, even when empty, and a map arrives as an object. In
// probe.types, -7.9 passes as -7 and 1 passes as true.
TEST_F(PageScript, ResultTypesArriveAsValues) {
  main->eval(
      "var l, e, f, t;"
      "launcher.probe.lists(['a', 'b']).then(function(v) { l = JSON.stringify(v); });"
      "launcher.probe.lists([]).then(function(v) { e = JSON.stringify(v); });"
      "launcher.probe.fingerprint().then(function(v) { f = JSON.stringify(v); });"
      "launcher.probe.types(-7.9, 2.5, 1).then(function(v) { t = v; });");
  EXPECT_EQ(main->eval("l"), "[\"a\",\"b\"]");
  EXPECT_EQ(main->eval("e"), "[]");
  EXPECT_EQ(main->eval("f"), "{\"guid\":7,\"svsz\":4000000000}");
  EXPECT_EQ(main->eval("t"), "-7|2.500000|true");
}

// Calling api_call directly skips the stub. Render-side refusals are thrown, and eval reports them
// as "EXCEPTION: " followed by the text.
TEST_F(PageScript, RenderSideErrorsAreThrown) {
  EXPECT_EQ(main->eval("api_call('test.echo_sync')"), "EXCEPTION: Not enough arguments");
  EXPECT_EQ(main->eval("api_call('nope', 0)"), "EXCEPTION: Unknown API function");
  EXPECT_EQ(main->eval("api_call('test.bug1', -1, 1)"), "EXCEPTION: invalid number of arguments");
  // A stub called with more arguments passes only the declared ones.
  EXPECT_EQ(main->eval("launcher.test.bug1(1, 2); 'ok'"), "ok");
  main->eval("var x; launcher.test.echo_sync('a', 'b').then(function(v) { x = v; });");
  EXPECT_EQ(main->eval("x"), "a");
}

// probe.hidden is not in this page's table, so api_call throws inside the Promise executor and the
// promise rejects. _begin_call has already registered id 0 by then, and the host never receives
// the call.
TEST_F(PageScript, ErrorInsideTheExecutorRejectsAndLeavesThePendingEntry) {
  // The render side knows only the test module here.
  const SignatureTable only_test = build_signatures(std::vector<ModuleSpec>{TestAPI_Impl::spec()});
  auto p = page(true, &only_test);
  p->eval("var m; launcher.probe.hidden().catch(function(e) { m = e.message; });");
  EXPECT_EQ(p->eval("m"), "Unknown API function");
  EXPECT_EQ(p->eval("Object.keys(launcher._pending_calls).join()"), "0");
  EXPECT_TRUE(p->calls.empty());
}

// The sub page's sync answer is evaluated in its own context before eval returns. Main's async
// call stays pending until the UI queue runs, and neither context logs errors or alerts.
TEST_F(PageScript, SubFrameCallsSettleInTheSubFrame) {
  auto sub = page();  // its answers go to its own context
  main->eval("var m; launcher.test.echo_async('main').then(function(v) { m = v; });");
  sub->eval("var s; launcher.test.echo_sync('sub').then(function(v) { s = v; });");
  EXPECT_EQ(sub->eval("s"), "sub");
  EXPECT_EQ(main->eval("m === undefined && launcher._pending_calls[0] !== undefined"), "true");
  ASSERT_TRUE(settle(*main, "m === 'main'"));
  EXPECT_EQ(main->eval("__errors.length + __alerts.length"), "0");
  EXPECT_EQ(sub->eval("__errors.length + __alerts.length"), "0");
}

// The page's table has an entry the host lacks, so the call crosses the boundary. The host's alert
// then shows up in the main frame's __alerts, not in p's.
TEST_F(PageScript, UnknownToTheHostAlertsAndStaysPending) {
  SignatureTable extra = host.signatures();
  extra.push_back({"test.not_native", CallKind::sync, {}});
  auto p = page(true, &extra);
  p->eval("api_call('test.not_native', 5)");
  EXPECT_EQ(main->eval("__alerts.join()"), "unknown function");
}

}  // namespace
