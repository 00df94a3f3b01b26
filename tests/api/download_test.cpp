// Downloads from a real HTTP server on 127.0.0.1 into real files, answers on a test UI queue.
#include "api/download.hpp"

#include "api_test_support.hpp"
#include "bridge/ui_queue.hpp"
#include "common/error.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using api_test::page_error;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// Shared state between a test and its completion callback. The callback holds its own shared_ptr,
// so the record lives as long as the manager keeps the callback. `calls` lets a test prove the
// callback ran once, and `ec` keeps the last code reported.
struct Result {
  bool done = false;
  int calls = 0;
  boost::system::error_code ec;
};

// Byte i is i % 251, so the pattern repeats every 251 bytes. For example, byte 250 is 250 and byte
// 251 is 0 again. The period divides no power-of-two buffer size, so a chunk written at a wrong
// offset or out of order changes the file.
std::string pattern_bytes(std::size_t n) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i % 251);
  return data;
}

// The loopback server base supplies url(). The UI queue below decides when answers run, so every
// callback runs on the test thread and only while the test drains the queue.
class DownloadTest : public api_test::WithLoopbackServer<::testing::Test> {
 protected:
  // Builds a manager whose answers all go through `ui.post`, so nothing reaches a Result until the
  // test runs the queue. By default it has no cookie provider and an empty user agent.
  std::unique_ptr<api::DownloadManager> make_manager(api::CookieProvider cookies = nullptr,
                                                     std::string user_agent = {}) {
    api::DownloadManager::Hooks hooks;
    hooks.post_to_ui = [this](std::function<void()> task) { ui.post(std::move(task)); };
    // Counts cancellations of an active download, which the module layer turns into a console
    // warning.
    hooks.on_cancel_active = [this] { ++warnings; };
    hooks.cookies = std::move(cookies);
    hooks.user_agent = std::move(user_agent);
    return std::make_unique<api::DownloadManager>(std::move(hooks));
  }

  std::shared_ptr<Result> start(const std::string& url, const std::string& name) {
    auto result = std::make_shared<Result>();
    // Failures found before any transfer, such as a refused scheme or a target that cannot be
    // opened, come out of this call as errors that page_error catches, not through the callback.
    manager->start(url, dir / name, [result](const boost::system::error_code& ec) {
      result->done = true;
      ++result->calls;
      result->ec = ec;
    });
    return result;
  }

  bool wait(const Result& result) {
    // Drains the UI queue until the callback has run, and returns false if the bounded wait gives
    // up.
    return ui.run_until([&] { return result.done; });
  }

  // Waits (bounded) until the worker has written at least n bytes of name.
  bool wait_for_bytes(const std::string& name, std::uintmax_t n) {
    return testing_support::wait_until(
        [&] {
          std::error_code ec;
          // On error, file_size returns uintmax_t(-1), which would pass the size test. The `!ec`
          // check keeps a file that does not exist yet from counting as written.
          return fs::file_size(dir / name, ec) >= n && !ec;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
  }

  // Declared before `manager` so it outlives it: members are destroyed in reverse order, and the
  // manager's hooks hold `this` and post into `ui`.
  bridge::QueueUiThread ui;
  TempDir dir;
  int warnings = 0;
  // Initialized last, after `ui`, `dir` and `warnings` exist, because make_manager captures them.
  // Being last, it is also destroyed first.
  std::unique_ptr<api::DownloadManager> manager = make_manager();
};

// Any status other than success is reported by its own number, 201 included, yet the body is still
// written. Redirects are followed before the status is judged.
TEST_F(DownloadTest, StatusDecidesTheAnswerAndTheBodyIsKept) {
  struct Case {
    std::string path;
    int net;  // 0: success
    std::string body;
  } cases[] = {
      {"/ok", 0, "hello world"},
      {"/status/404", 404, "status 404"},
      {"/status/500", 500, "status 500"},
      {"/status/201", 201, "status 201"},
      {"/redirect/ok", 0, "hello world"},
      {"/redirect/status/404", 404, "status 404"},
      {"/bytes/3000000", 0, pattern_bytes(3000000)},
  };
  // Each case reuses one target name. The short "status 404" read after "hello world" shows that
  // each download replaces the whole file and leaves no tail of the old one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = start(url(c.path), "target.bin");
    ASSERT_TRUE(wait(*result));
    EXPECT_EQ(result->ec, c.net ? common::net_error_code(c.net) : boost::system::error_code());
    EXPECT_EQ(read_text(dir / "target.bin"), c.body);
    // By the time the answer runs, the manager no longer counts the download as active.
    EXPECT_FALSE(manager->active());
  }
  // Each download finishes before the next starts, so none is ever cancelled.
  EXPECT_EQ(warnings, 0);
}

TEST_F(DownloadTest, NetworkFailuresBecomeEngineNumbers) {
  struct Case {
    std::string url;
    int net;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(api_test::unused_port()) + "/", -102},
      {url("/redirect-ftp"), -301},  // a redirect may not leave http and https either
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = start(c.url, "target.bin");
    ASSERT_TRUE(wait(*result));
    EXPECT_EQ(result->ec, common::net_error_code(c.net));
    // The target is created before the connection is tried, so it exists even when nothing
    // arrived.
    EXPECT_TRUE(fs::exists(dir / "target.bin"));
  }
}

TEST_F(DownloadTest, OnlyHttpAndHttpsAreFetched) {
  // The empty address and a near-miss scheme such as "httpx" are refused like any other non-http
  // scheme.
  for (const char* address : {"ftp://127.0.0.1/x", "file:///etc/passwd", "", "gopher://127.0.0.1/",
                              "javascript:alert(1)", "httpx://127.0.0.1/"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(page_error([&] { start(address, "target.bin"); }), "'n/a:net:-301'");
    EXPECT_FALSE(fs::exists(dir / "target.bin"));  // refused before the file is opened
  }
  // The scheme is compared without regard to case.
  EXPECT_TRUE(api::is_http_url("HTTP://127.0.0.1/"));
  EXPECT_TRUE(api::is_http_url("https://127.0.0.1/"));
  // Refusals are reported only by the thrown error; no answer is ever queued for them.
  EXPECT_EQ(ui.run_pending(), 0u);
}

TEST_F(DownloadTest, TargetThatCannotBeOpenedFailsAtOnce) {
  fs::create_directories(dir / "folder");
  // A missing parent folder and a target that is a folder give different system values.
  EXPECT_EQ(page_error([&] { start(url("/ok"), "missing/target.bin"); }), "'file.open:system:3'");
  EXPECT_EQ(page_error([&] { start(url("/ok"), "folder"); }), "'file.open:system:5'");
  EXPECT_FALSE(manager->active());
  // A target that fails to open leaves the manager neither active nor holding a queued request.
  EXPECT_EQ(manager->pending(), 0u);
}

TEST_F(DownloadTest, SecondDownloadCancelsTheFirst) {
  // Runs once with bytes already flowing and once where the second start may come before any byte
  // arrives. `warnings` is reset for each pass.
  for (const bool wait_for_data : {true, false}) {
    SCOPED_TRACE(wait_for_data);
    warnings = 0;
    const auto first = start(url("/slow"), "first.bin");
    if (wait_for_data) {
      ASSERT_TRUE(wait_for_bytes("first.bin", 1024));
    }
    const auto second = start(url("/ok"), "second.bin");
    // The cancellation hook fires inside the second start(), before any queue work runs.
    EXPECT_EQ(warnings, 1);
    ASSERT_TRUE(ui.run_until([&] { return first->done && second->done; }));
    // The cancelled download gets its own net code; the new one completes normally.
    EXPECT_EQ(first->ec, common::net_error_code(-3));
    EXPECT_EQ(second->ec, boost::system::error_code());
    EXPECT_EQ(read_text(dir / "second.bin"), "hello world");
    // The cancelled callback runs exactly once, even if the worker also reaches its end.
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(manager->pending(), 0u);
  }
}

// The server returns "secret" only when it receives session=abc. In every other case it sends "no
// cookie" with 403, so a cookie that is not sent and a wrong value look the same.
TEST_F(DownloadTest, CookiesOfTheUrlAreSentToItsHostOnly) {
  struct Case {
    const char* name;
    api::Cookie cookie;
    int net;
  } cases[] = {
      {"host cookie", {"session", "abc", "127.0.0.1", "/"}, 0},
      {"wrong value", {"session", "abd", "127.0.0.1", "/"}, 403},
      {"other host", {"session", "abc", "example.org", "/"}, 403},
      {"other path", {"session", "abc", "127.0.0.1", "/elsewhere"}, 403},
      {"line break in value",
       {"session", "abc\n127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tabc", "127.0.0.1", "/"},
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked;
    // A fresh manager per case. The provider records the address it was asked about and answers at
    // once with the case's single cookie.
    manager = make_manager([&](const std::string& address, api::CookiesReady ready) {
      asked = address;
      ready({c.cookie});
    });
    const auto result = start(url("/cookie"), "target.bin");
    ASSERT_TRUE(wait(*result));
    // The provider is asked with the full URL, not just its host.
    EXPECT_EQ(asked, url("/cookie"));
    EXPECT_EQ(result->ec, c.net ? common::net_error_code(c.net) : boost::system::error_code());
    EXPECT_EQ(read_text(dir / "target.bin"), c.net ? "no cookie" : "secret");
  }
}

TEST_F(DownloadTest, CancelWhileTheCookiesAreAsked) {
  std::vector<api::CookiesReady> asked;
  // The provider keeps each `ready` callback without answering, so the first download is still
  // waiting for cookies when the second one starts.
  manager = make_manager(
      [&](const std::string&, api::CookiesReady ready) { asked.push_back(std::move(ready)); });
  const auto first = start(url("/ok"), "first.bin");
  const auto second = start(url("/cookie"), "second.bin");
  ASSERT_TRUE(wait(*first));
  // The first download is cancelled while waiting for cookies, and its answer still goes through
  // the queue.
  EXPECT_EQ(first->ec, common::net_error_code(-3));
  // The second start asks for cookies too, so two callbacks are held.
  ASSERT_EQ(asked.size(), 2u);
  asked[0]({});  // late answer for the cancelled one: nothing starts
  asked[1]({{"session", "abc", "127.0.0.1", "/"}});
  ASSERT_TRUE(wait(*second));
  EXPECT_EQ(second->ec, boost::system::error_code());
  // The first target was opened at start and stays empty, since no transfer ever began.
  EXPECT_EQ(read_text(dir / "first.bin"), "");
  EXPECT_EQ(first->calls, 1);
}

TEST_F(DownloadTest, ShutdownDropsEveryAnswer) {
  const auto slow = start(url("/slow"), "slow.bin");
  ASSERT_TRUE(wait_for_bytes("slow.bin", 1024));
  // Cancels the active download and fires the cancellation hook once. Answers from then on are
  // dropped.
  manager->shutdown();
  EXPECT_EQ(warnings, 1);  // the active one is cancelled with its console line
  ui.run_pending();
  // Running the queue after shutdown does not deliver the slow download's answer.
  EXPECT_FALSE(slow->done);
  EXPECT_EQ(manager->pending(), 0u);
  // After shutdown, start() refuses at once with the cancellation code.
  EXPECT_EQ(page_error([&] { start(url("/ok"), "late.bin"); }), "'n/a:net:-3'");

  // An answer already posted when the manager goes away never runs either.
  manager = make_manager();
  const auto quick = start(url("/ok"), "quick.bin");
  // Waits for the worker to post its answer without running it, so the answer is still queued when
  // the manager goes.
  testing_support::wait_until([&] { return ui.queued() != 0; }, std::chrono::seconds(10),
                              std::chrono::milliseconds(5));
  ASSERT_EQ(ui.queued(), 1u);
  manager.reset();
  ui.run_pending();
  EXPECT_FALSE(quick->done);
  // The answer is dropped, but the data the worker wrote stays on disk.
  EXPECT_EQ(read_text(dir / "quick.bin"), "hello world");
}

TEST_F(DownloadTest, WriteFailureReportsTheSystemValue) {
  // /dev/full accepts an open and fails every write, so this checks how write errors are reported.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto result = std::make_shared<Result>();
  manager->start(url("/ok"), "/dev/full", [result](const boost::system::error_code& ec) {
    result->done = true;
    result->ec = ec;
  });
  ASSERT_TRUE(wait(*result));
  // The write error is reported through the Windows-style value, not as a net code.
  EXPECT_EQ(result->ec, common::win_error_code(common::win_disk_full));
}

// A target a running program has mapped (a loaded library) is replaced by a new file, never cut
// in place: the program reads its old bytes to the end, and is not killed with SIGBUS. Through
// the page's form of the call (beneath the root) and the plain one alike.
TEST_F(DownloadTest, MappedTargetKeepsItsBytesForItsReader) {
  // 256 KiB, far longer than the new "hello world" body. Cutting the file in place would leave the
  // mapping's later pages without backing.
  const std::string library(256 * 1024, 'L');
  for (const bool beneath : {true, false}) {
    SCOPED_TRACE(beneath ? "beneath the root" : "plain path");
    // Written again on each pass, because the previous pass replaced it with the downloaded body.
    write_text(dir / "bin/lib.so", library);
    testing_support::MappedReader program(dir / "bin/lib.so");
    ASSERT_TRUE(program.mapped());
    auto result = std::make_shared<Result>();
    const auto done = [result](const boost::system::error_code& ec) {
      result->done = true;
      result->ec = ec;
    };
    // The four-argument form resolves a name beneath a root; the three-argument form takes a full
    // path.
    if (beneath)
      manager->start(url("/ok"), dir.path(), "bin/lib.so", done);
    else
      manager->start(url("/ok"), dir / "bin/lib.so", done);
    ASSERT_TRUE(wait(*result));
    EXPECT_EQ(result->ec, boost::system::error_code());
    EXPECT_EQ(read_text(dir / "bin/lib.so"), "hello world");
    api_test::expect_reads_old_bytes(program, library);
  }
}

// A FIFO as the page's target fails at once (nothing opens it, so nothing blocks) with 1920.
TEST_F(DownloadTest, FifoTargetIsRefusedAtOnce) {
  // The file is a FIFO, so opening it for writing would block with no reader; the start must fail
  // before opening it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(page_error([&] {
              manager->start(url("/ok"), dir.path(), "pipe",
                             [](const boost::system::error_code&) {});
            }),
            "'file.open:system:1920'");
  EXPECT_FALSE(manager->active());
  // The refusal leaves the FIFO in place, neither replaced nor removed.
  EXPECT_EQ(fs::status(dir / "pipe").type(), fs::file_type::fifo);
}

TEST_F(DownloadTest, UserAgentIsSent) {
  manager = make_manager(nullptr, "launcher-test/1.0");
  const auto result = start(url("/headers"), "headers.txt");
  ASSERT_TRUE(wait(*result));
  // The /headers path sends back the request headers as its body.
  EXPECT_NE(read_text(dir / "headers.txt").find("User-Agent: launcher-test/1.0"),
            std::string::npos);
}

}  // namespace
