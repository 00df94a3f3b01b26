// launcher.patch in JavaScriptCore: the generated prelude with the patch module's driver, a
// native api_call that packs like the web extension, the real host and "bg_thread", and the
// answers evaluated back in the page. No display is needed.

#include "bridge/flags.hpp"
#include "bridge/host.hpp"
#include "bridge/js_page.hpp"
#include "bridge/ui_queue.hpp"
#include "patch/patcher_api.hpp"
#include "support.hpp"

#include <jsc/jsc.h>

namespace patch_test {
namespace {

using namespace bridge;

// The page with a console that records errors, and the prelude loaded.
class JsPage : public bridge_test::JsPage {
 public:
  // Aliases window to the global object and makes console.error push into __errors before the
  // prelude is evaluated, so anything logged while the prelude loads or later is recorded and
  // never lost.
  explicit JsPage(BrowserAPI_Impl& host) : bridge_test::JsPage(host) {
    eval(
        "var window = this; var __errors = [];"
        "console = { error: function() {"
        "  __errors.push(Array.prototype.slice.call(arguments).join(' ')); } };");
    eval(host.prelude());
  }
};

// Records what on_patchProgress receives, one text per record:
//   "<file_name>@<progress>", "<file_name>@<progress>!<error message>", "finished@1".
constexpr const char* kRecorder =
    "var records = [], outcome;"
    "window.on_patchProgress = function(s) {"
    "  if (s.finished) { records.push('finished@' + s.progress); return; }"
    "  var r = s.file_name + '@' + s.progress;"
    "  if ('error_text' in s) r += '!' + (s.error_text instanceof Error) + ':' + "
    "s.error_text.message;"
    "  records.push(r);"
    "};"
    "function track(p) {"
    "  p.then(function(v) { outcome = 'fulfilled:' + v; },"
    "         function(e) { outcome = 'rejected:' + e.message; });"
    "}";

// Members are initialized in declaration order, which this chain relies on: root comes from work,
// host takes root and the patcher spec, and page takes host. The constructor then starts the host
// on the page and installs the recorder, so every test begins with on_patchProgress and track
// defined.
class PatchDriver : public ::testing::Test {
 protected:
  PatchDriver() {
    bridge::shutting_down = false;
    fs::create_directories(root);
    host.start(page);
    page->eval(kRecorder);
  }
  ~PatchDriver() override {
    // shutting_down is true only while host.stop() runs and is reset afterwards, so the next
    // test's constructor and host start from false.
    bridge::shutting_down = true;
    host.stop();
    bridge::shutting_down = false;
  }
  // Runs UI tasks until expression is true (bounded wait).
  bool settle(const std::string& expression) {
    // page->eval returns text, so only the exact string "true" ends the wait; false comes back
    // when the bound passes with the expression still false.
    return ui.run_until([&] { return page->eval(expression) == "true"; });
  }
  // Lets every call still queued on "bg_thread" answer.
  void drain() {
    // name(-1) rejects whether or not a patch is open ("patch not opened" or an out-of-range
    // index), so the catch always sets drained once this call is answered.
    page->eval(
        "var drained = false; launcher.patch.name(-1).catch(function() { drained = true; });");
    ASSERT_TRUE(settle("drained"));
  }

  TempDir work;
  fs::path root = work / "game";
  ScopedUiQueue ui;
  BrowserAPI_Impl host{{PatcherAPI_Impl::spec()}, root};
  std::shared_ptr<JsPage> page = std::make_shared<JsPage>(host);
};

TEST_F(PatchDriver, ReportsEveryItemAndFinishedComesBeforeTheLastReport) {
  write_file(root / "old.bin", "old");
  make_archive(work, "game/p.zip",
               {{"a.raw", "A"},
                {"old.bin.bsdiff_crc", make_bsdiff(work, "old", "new") + le32(7)},
                {"c/d.raw", "D", "deflated"}});
  page->eval("track(launcher.patch.apply('p.zip'));");
  ASSERT_TRUE(settle("outcome !== undefined"));
  EXPECT_EQ(page->eval("outcome"), "fulfilled:undefined");
  ASSERT_TRUE(settle("records.length == 4"));
  // With three items, progress is index/3: 0, then 1/3, then 2/3. The second item fails because
  // le32(7) is not the CRC of "old", so its error_text is an Error and old.bin keeps "old".
  // finished@1 is recorded before the report of the last item.
  EXPECT_EQ(page->eval("records.join('|')"),
            "a.raw@0|old.bin.bsdiff_crc@0.3333333333333333!true:bsdiff.crc_old:system:0|"
            "finished@1|c/d.raw@0.6666666666666666");
  EXPECT_EQ(read_file(root / "a"), "A");
  EXPECT_EQ(read_file(root / "c/d"), "D");
  EXPECT_EQ(read_file(root / "old.bin"), "old");
  // The driver closed the patch.
  page->eval("track(launcher.patch.process(0));");
  ASSERT_TRUE(settle("outcome == 'rejected:patch not opened'"));
}

TEST_F(PatchDriver, ApplyPatchIsTheSameFunctionWithProtoAndHelp) {
  EXPECT_EQ(page->eval("launcher.applyPatch === launcher.patch.apply"), "true");
  EXPECT_EQ(page->eval("launcher.applyPatch.proto"), "launcher.patch.apply(fileName)");
  EXPECT_EQ(page->eval("launcher.patch.apply.help"), "Apply patch. Calls on_patchProgress(status)");
  // Helpers of the prelude do not leak onto the global object.
  EXPECT_EQ(page->eval("typeof for_n"), "undefined");  // private to the prelude
  EXPECT_EQ(page->eval("launcher.patch.process.help"), "Process patch item with given index");
}

TEST_F(PatchDriver, ZeroItemsReportOnlyFinished) {
  make_archive(work, "game/empty.zip", {});
  page->eval("track(launcher.applyPatch('empty.zip'));");
  ASSERT_TRUE(settle("outcome !== undefined"));
  // Draining first means no late report can still arrive, so the single finished@1 record is
  // final.
  drain();
  EXPECT_EQ(page->eval("outcome + ' ' + records.join('|')"), "fulfilled:undefined finished@1");
}

TEST_F(PatchDriver, UnreadableArchiveRejectsWithoutReports) {
  write_file(root / "bad.zip", "not a zip");
  // The names are a missing file, a file that is not a zip, and a name that climbs out of the
  // root. Only the last outcome is checked (zip.open with 161), while records must stay empty for
  // all three.
  for (const char* name : {"missing.zip", "bad.zip", "../outside.zip"}) {
    page->eval(std::string("outcome = undefined; track(launcher.patch.apply('") + name + "'));");
    ASSERT_TRUE(settle("outcome !== undefined"));
  }
  drain();
  EXPECT_EQ(page->eval("outcome"), "rejected:zip.open:system:161");
  EXPECT_EQ(page->eval("records.length"), "0");
}

TEST_F(PatchDriver, HandlerWithoutOnPatchProgressIsInstalled) {
  make_archive(work, "game/p.zip", {{"a.raw", "A"}});
  // Even with no handler present, apply fulfills, the item is written, and a function is installed
  // as on_patchProgress afterwards.
  page->eval("delete window.on_patchProgress; track(launcher.patch.apply('p.zip'));");
  ASSERT_TRUE(settle("outcome !== undefined"));
  drain();
  EXPECT_EQ(page->eval("outcome + typeof window.on_patchProgress"), "fulfilled:undefinedfunction");
  EXPECT_EQ(read_file(root / "a"), "A");
}

TEST_F(PatchDriver, EmptyNameClosesAnOpenPatchAndReportsNothing) {
  make_archive(work, "game/p.zip", {{"a.raw", "A"}});
  page->eval("var n; launcher.patch.open('p.zip').then(function(v) { n = v; });");
  ASSERT_TRUE(settle("n === 1"));
  // The empty name closes the patch opened just above: name(0) then rejects, nothing is reported,
  // and a.raw is never applied.
  page->eval("track(launcher.applyPatch(''));");
  ASSERT_TRUE(settle("outcome !== undefined"));
  EXPECT_EQ(page->eval("outcome"), "fulfilled:undefined");
  page->eval("outcome = undefined; track(launcher.patch.name(0));");
  ASSERT_TRUE(settle("outcome !== undefined"));
  EXPECT_EQ(page->eval("outcome + ' ' + records.length"), "rejected:patch not opened 0");
  EXPECT_FALSE(fs::exists(root / "a"));
}

TEST_F(PatchDriver, EmptyNameDuringARunStopsIt) {
  make_archive(work, "game/p.zip", {{"a.raw", "A"}, {"b.raw", "B"}});
  // The second apply('') is issued before any item of the first run is processed. The first run
  // still fulfills, but only finished@1 is recorded and "a" is never written.
  page->eval(
      "track(launcher.patch.apply('p.zip')); var second;"
      "launcher.patch.apply('').then(function() { second = 'fulfilled'; });");
  ASSERT_TRUE(settle("outcome !== undefined && second !== undefined"));
  drain();
  EXPECT_EQ(page->eval("outcome + ' ' + records.join('|')"), "fulfilled:undefined finished@1");
  EXPECT_FALSE(fs::exists(root / "a"));
}

TEST_F(PatchDriver, ModuleStateAndErrors) {
  make_archive(work, "game/p.zip", {{"a.raw", "A"}, {"b.raw", "B"}});
  struct Step {
    const char* call;
    const char* outcome;
  };
  // Each step depends on the state left by the ones before it. close with nothing open fulfills, a
  // second open rejects, and index 2 is out of range for two items. The failed open of missing.zip
  // (errno 2) leaves no patch opened.
  const std::vector<Step> steps = {
      {"launcher.patch.close()", "fulfilled:undefined"},
      {"launcher.patch.process(0)", "rejected:patch not opened"},
      {"launcher.patch.name(0)", "rejected:patch not opened"},
      {"launcher.patch.open('p.zip')", "fulfilled:2"},
      {"launcher.patch.open('p.zip')", "rejected:patch already opened"},
      {"launcher.patch.name(1)", "fulfilled:b.raw"},
      {"launcher.patch.name(2)", "rejected:file index"},
      {"launcher.patch.process(-1)", "rejected:file index"},
      {"launcher.patch.process(1)", "fulfilled:undefined"},
      {"launcher.patch.close()", "fulfilled:undefined"},
      {"launcher.patch.open('missing.zip')", "rejected:zip.open:system:2"},
      {"launcher.patch.name(0)", "rejected:patch not opened"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.call);
    page->eval(std::string("outcome = undefined; track(") + s.call + ");");
    ASSERT_TRUE(settle("outcome !== undefined"));
    EXPECT_EQ(page->eval("outcome"), s.outcome);
  }
  // The file written by process(1) stays in place after the later close.
  EXPECT_EQ(read_file(root / "b"), "B");
}

}  // namespace
}  // namespace patch_test
