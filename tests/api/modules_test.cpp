// The host functions and the file module behind the bridge: real calls through the API host,
// answers as the scripts the page would run.
#include "api/browser_api_functions.hpp"
#include "api/file_api.hpp"
#include "api/host_functions.hpp"

#include "api_test_support.hpp"
#include "bridge/host.hpp"
#include "bridge/support.hpp"
#include "bridge/ui_queue.hpp"
#include "common/config.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// Each call goes to the host as a page message. Answers come back as scripts on the recording
// browser, delivered while the test runs the UI queue.
class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown puts the working directory back, so any change the calls make does not reach later
    // tests.
    saved_cwd_ = fs::current_path();
    host.start(browser);
  }
  void TearDown() override {
    host.stop();
    fs::current_path(saved_cwd_);
  }

  // Sends one call as the page would.
  void call(const std::string& name, int id, bridge::ApiArgs args = {}) {
    host.on_api_message(browser, bridge::ApiMessage{name, id, std::move(args)});
  }
  // Runs the UI queue until n scripts have arrived (bounded), and takes them.
  std::vector<std::string> scripts(std::size_t n) {
    ui.run_until([&] {
      // The browser's script list is guarded by its mutex, because answers can be added from
      // outside the test thread.
      std::lock_guard lock(browser->mutex);
      return browser->scripts.size() >= n;
    });
    return browser->taken();
  }
  std::string answer(const std::string& name, int id, bridge::ApiArgs args = {}) {
    call(name, id, std::move(args));
    const auto got = scripts(1);
    // Any count other than one is returned as "<n scripts>", so the failure shows how many scripts
    // arrived.
    return got.size() == 1 ? got[0] : "<" + std::to_string(got.size()) + " scripts>";
  }

  bridge_test::ShutdownGuard guard;
  bridge::ScopedUiQueue ui;
  std::shared_ptr<bridge_test::RecordingBrowser> browser =
      std::make_shared<bridge_test::RecordingBrowser>();
  TempDir root;
  // One host serving the host functions and the file module, rooted at the temp folder.
  bridge::BrowserAPI_Impl host{{api::browser_api_functions_spec(), api::file_api_spec()},
                               root.path()};
  fs::path saved_cwd_;
};

TEST_F(ModulesTest, FileFunctionsAnswerFromTheBackgroundThread) {
  // Answers take the form _end_call(id, value, error), with undefined for whatever is absent.
  EXPECT_EQ(answer("file.write", 0, {"a/b.txt", "h\xC3\xA9llo \"x\""}),
            "launcher._end_call(0,undefined,undefined)");
  EXPECT_EQ(read_text(root / "a/b.txt"), "h\xC3\xA9llo \"x\"");
  // A backslash names the same file. The text comes back as a JSON string with its quotes escaped.
  EXPECT_EQ(answer("file.read", 1, {"a\\b.txt"}),
            "launcher._end_call(1,\"h\xC3\xA9llo \\\"x\\\"\",undefined)");
  write_text(root / "a/long.txt", std::string(64, 'x'));
  EXPECT_EQ(answer("file.read", 2, {"a/long.txt"}),
            "launcher._end_call(2,undefined,'file_read:system:111')");
  EXPECT_EQ(answer("file.write", 3, {"w.txt", std::string(64, 'x')}),
            "launcher._end_call(3,undefined,'file_write:system:111')");
  // The array literal ends with a trailing comma after each element.
  EXPECT_EQ(answer("file.find", 4, {"a/b*"}), "launcher._end_call(4,[\"b.txt\",],undefined)");
  EXPECT_EQ(answer("file.find", 5, {"a/z*"}), "launcher._end_call(5,[],undefined)");
  EXPECT_EQ(answer("file.find", 6, {"nowhere/*"}), "launcher._end_call(6,undefined,':system:3')");
  // The digest matches a direct call on the same file.
  EXPECT_EQ(
      answer("file.md5sum", 7, {"a/long.txt"}),
      "launcher._end_call(7,\"" + api::file_md5sum(root.path(), "a/long.txt") + "\",undefined)");
  EXPECT_EQ(answer("file.remove", 8, {"a/b.txt"}), "launcher._end_call(8,undefined,undefined)");
  EXPECT_EQ(answer("file.remove", 9, {"a/b.txt"}), "launcher._end_call(9,undefined,':system:2')");
  // A name leading out of the root is refused with a file_read value.
  EXPECT_EQ(answer("file.read", 10, {"../x"}),
            "launcher._end_call(10,undefined,'file_read:system:161')");
}

TEST_F(ModulesTest, PreludeHasTheFileHelpersBeforeTheStubs) {
  const std::string& prelude = host.prelude();
  const auto helpers = prelude.find("launcher.readFile = function(name)");
  const auto stub = prelude.find("\nlauncher.file.read=function(fileName) {\n");
  ASSERT_NE(helpers, std::string::npos);
  ASSERT_NE(stub, std::string::npos);
  // The readFile/writeFile helpers come before the generated stubs. Among the stubs, download_to
  // comes before read.
  EXPECT_LT(helpers, stub);
  EXPECT_NE(prelude.find("\nlauncher.file.download_to=function(URL, fileName) {\n"),
            std::string::npos);
  EXPECT_LT(prelude.find("launcher.file.download_to="), prelude.find("launcher.file.read="));
}

TEST_F(ModulesTest, IdentityAndCommandLine) {
  const std::string fingerprint = answer("fingerprint", 0);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      fingerprint, match,
      std::regex(R"(launcher\._end_call\(0,\{("[a-z0-9]{4}":\d+,)*\},undefined\))")))
      << fingerprint;
  const std::regex serial(R"("svsn":(\d+),)");
  // The os_id answer must equal "svsn" in decimal, or "0" when the record has no such key.
  const std::string os_id = std::regex_search(fingerprint, match, serial) ? match[1].str() : "0";
  EXPECT_EQ(answer("os_id", 1), "launcher._end_call(1,\"" + os_id + "\",undefined)");

  // The command line is global; it is saved here and restored after the checks.
  const common::CommandLine saved = common::CommandLine::global();
  common::CommandLine::global() =
      common::CommandLine({"/opt/launcher", "--url=http://127.0.0.1/x", "--Enable-Menu", "extra"});
  EXPECT_EQ(answer("cli.getNamedArgValue", 2, {"url"}),
            "launcher._end_call(2,\"http://127.0.0.1/x\",undefined)");
  // Names match without regard to case. A flag with no "=" gives an empty value, the same as a
  // missing name.
  EXPECT_EQ(answer("cli.getNamedArgValue", 3, {"enable-menu"}),
            "launcher._end_call(3,\"\",undefined)");
  EXPECT_EQ(answer("cli.getNamedArgValue", 4, {"missing"}), "launcher._end_call(4,\"\",undefined)");
  EXPECT_EQ(answer("cli.hasNamedArg", 5, {"ENABLE-MENU"}), "launcher._end_call(5,true,undefined)");
  // A bare positional word is not a named argument.
  EXPECT_EQ(answer("cli.hasNamedArg", 6, {"extra"}), "launcher._end_call(6,false,undefined)");
  EXPECT_EQ(answer("cli.getArguments", 7),
            "launcher._end_call(7,[\"/opt/launcher\",\"--url=http://127.0.0.1/"
            "x\",\"--Enable-Menu\",\"extra\",],undefined)");
  common::CommandLine::global() = saved;

  // An unknown ini section gives an empty string, not an error.
  EXPECT_EQ(answer("ini.get", 8, {"no such section 7f3a", "key"}),
            "launcher._end_call(8,\"\",undefined)");
}

TEST_F(ModulesTest, RestartAsksForANewCopy) {
  bridge::restart_requested = false;
  // Id -1 marks a call that gets no answer.
  call("restart", -1);
  ui.run_pending();  // the window close is posted; there is no window here
  // The restart flag is set even with no window to close.
  EXPECT_TRUE(bridge::restart_requested);
  EXPECT_TRUE(browser->taken().empty());
  bridge::restart_requested = false;
}

TEST_F(ModulesTest, RunClientStartsTheProgramWithoutAShell) {
  // The client reports its arguments, its folder and whether descriptor 57 leaked into it.
  write_text(
      root / "bin/client.sh",
      "#!/bin/sh\n"
      "leak=no; [ -e /proc/$$/fd/57 ] && leak=yes\n"
      "printf '%s|%s|%s|%s' \"$0\" \"$#\" \"$(pwd)\" \"$leak\" > \"$(dirname \"$0\")/report.tmp\"\n"
      "mv \"$(dirname \"$0\")/report.tmp\" \"$(dirname \"$0\")/report.txt\"\n");
  fs::permissions(root / "bin/client.sh", fs::perms::owner_all);
  // Descriptor 57 is left without close-on-exec, so a child started without closing inherited
  // descriptors would see it.
  const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 57);  // without O_CLOEXEC
  ASSERT_EQ(leaked, 57);

  // A backslash name is resolved under the root.
  call("run_client", -1, {"bin\\client.sh"});
  testing_support::wait_until([&] { return fs::exists(root / "bin/report.txt"); },
                              std::chrono::seconds(10));
  ::close(57);
  // The shell's pwd prints the resolved folder, so the expected text uses the canonical root.
  const fs::path real_root = fs::canonical(root.path());
  // $0 is the full path, there are no arguments, the folder is the root, and descriptor 57 was not
  // inherited.
  EXPECT_EQ(read_text(root / "bin/report.txt"),
            (root / "bin/client.sh").string() + "|0|" + real_root.string() + "|no");
  EXPECT_TRUE(browser->taken().empty());  // nothing is reported

  // Names leaving the root, a missing program and a name with shell syntax start nothing.
  EXPECT_EQ(api::run_client(root.path(), "../bin/client.sh"), -1);
  EXPECT_EQ(api::run_client(root.path(), "/bin/true"), -1);
  EXPECT_EQ(api::run_client(root.path(), "missing"), -1);
  // The name is taken as a single file name; no shell ever runs the part after ";".
  EXPECT_EQ(api::run_client(root.path(), "bin/client.sh; touch injected"), -1);
  EXPECT_FALSE(fs::exists(root / "injected"));
}

// The module fixture with a loopback HTTP server added.
class DownloadModuleTest : public api_test::WithLoopbackServer<ModulesTest> {};

TEST_F(DownloadModuleTest, AnswersAndFailures) {
  // A name for a sibling of the root, used to check that "../" does not lead out of the root.
  const std::string outside_name = root.path().filename().string() + "-outside.bin";
  struct Case {
    std::string url;
    std::string file;
    std::string error;  // the third argument of _end_call
  } cases[] = {
      {url("/ok"), "ok.bin", "undefined"},
      {url("/status/404"), "dl/../404.bin", "'n/a:net:404'"},
      {url("/ok"), "missing/x.bin", "'file.open:system:3'"},
      {url("/ok"), "../" + outside_name, "'file.open:system:161'"},
      {url("/ok"), "/tmp/outside.bin", "'file.open:system:161'"},
      {"ftp://127.0.0.1/x", "ftp.bin", "'n/a:net:-301'"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.file);
    EXPECT_EQ(answer("file.download_to", id, {c.url, c.file}),
              "launcher._end_call(" + std::to_string(id) + ",undefined," + c.error + ")");
    ++id;
  }
  EXPECT_EQ(read_text(root / "ok.bin"), "hello world");
  EXPECT_EQ(read_text(root / "404.bin"), "status 404");
  // The refused target outside the root was never created.
  EXPECT_FALSE(fs::exists(root.path().parent_path() / outside_name));
  // A refused scheme opens no file.
  EXPECT_FALSE(fs::exists(root / "ftp.bin"));
}

TEST_F(DownloadModuleTest, SecondDownloadCancelsTheFirstWithAConsoleLine) {
  call("file.download_to", 0, {url("/slow"), "first.bin"});
  call("file.download_to", 1, {url("/ok"), "second.bin"});
  // The cancellation warning and both answers arrive in no fixed order, so they are sorted before
  // the comparison.
  auto got = scripts(3);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "console.log('WARNING: canceling URL request')",
                     "launcher._end_call(0,undefined,'n/a:net:-3')",
                     "launcher._end_call(1,undefined,undefined)",
                 }));
}

TEST_F(DownloadModuleTest, ShutdownSilencesTheActiveDownload) {
  call("file.download_to", 0, {url("/slow"), "slow.bin"});
  testing_support::wait_until(
      [&] {
        std::error_code ec;
        return fs::file_size(root / "slow.bin", ec) >= 1024 && !ec;
      },
      std::chrono::seconds(10));
  // The flag is set before stop(), so the cancelled download's answer is silenced rather than
  // sent.
  bridge::shutting_down = true;
  host.stop();
  ui.run_pending();
  // Warnings may still appear, but no _end_call answer may.
  for (const auto& script : browser->taken()) {
    EXPECT_EQ(script.find("launcher._end_call"), std::string::npos) << script;
  }
}

}  // namespace
