// launcher.readFile and launcher.writeFile in JavaScriptCore: the prelude built by the API host,
// an api_call that hands the call to the host, the file module answering from the background
// thread, and the page's on_readFile / on_writeFile callbacks. No display is needed.
#include "api/file_api.hpp"

#include "bridge/host.hpp"
#include "bridge/js_page.hpp"
#include "bridge/support.hpp"
#include "bridge/ui_queue.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <jsc/jsc.h>

namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

using bridge_test::JsPage;

class FilePreludeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    host.start(page);
    page->eval(host.prelude());
    page->eval(
        "var reported = [];"
        "function on_readFile(name, text) { reported.push('read ' + name + ' [' + text + ']'); }"
        "function on_writeFile(name, code) { reported.push('write ' + name + ' ' + code); }");
  }
  void TearDown() override {
    bridge::shutting_down = true;
    host.stop();
    fs::current_path(saved_cwd_);
  }
  // Runs the UI queue until the page has n reports (bounded), and returns them joined by "|".
  std::string reports(int n) {
    ui.run_until([&] { return page->eval("reported.length") == std::to_string(n); });
    return page->eval("reported.join('|')");
  }

  bridge_test::ShutdownGuard guard;
  bridge::ScopedUiQueue ui;
  TempDir root;
  bridge::BrowserAPI_Impl host{{api::file_api_spec()}, root.path()};
  std::shared_ptr<JsPage> page = std::make_shared<JsPage>(host);
  fs::path saved_cwd_;
};

TEST_F(FilePreludeTest, HelpersReportThroughThePageCallbacks) {
  write_text(root / "long.txt", std::string(64, 'x'));
  EXPECT_EQ(page->eval("typeof launcher.writeFile('dir/a.txt', 'h\\u00e9llo')"), "undefined");
  page->eval("launcher.writeFile('big.txt', new Array(65).join('y'));");  // 64 bytes
  page->eval("launcher.readFile('dir/a.txt');");
  page->eval("launcher.readFile('missing.txt');");
  page->eval("launcher.readFile('long.txt');");
  page->eval("launcher.writeFile('../escape.txt', 'x');");
  EXPECT_EQ(reports(6),
            "write dir/a.txt 0|write big.txt 1287|read dir/a.txt [h\u00e9llo]|"
            "read missing.txt []|read long.txt []|write ../escape.txt 1287");
  EXPECT_EQ(read_text(root / "dir/a.txt"), "h\xC3\xA9llo");
  EXPECT_FALSE(fs::exists(root / "big.txt"));
}

TEST_F(FilePreludeTest, HelpersWithoutCallbacksStayQuiet) {
  page->eval(
      "on_readFile = undefined; on_writeFile = 42; var done = false;"
      "launcher.writeFile('a.txt', 'x'); launcher.readFile('a.txt');"
      "launcher.file.read('a.txt').then(function(t) { done = t; });");
  ASSERT_TRUE(ui.run_until([&] { return page->eval("done") == "x"; }));
  EXPECT_EQ(page->eval("reported.length"), "0");
}

}  // namespace
