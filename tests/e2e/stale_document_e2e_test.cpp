// Documents that go while the launcher still works for them, in the real launcher under Xvfb: a
// sub-frame removed with a call waiting, a main document that navigates away with a torrent
// call waiting and its alert handler registered. A loopback "gate" holds the downloads those
// calls started until the next document is shown; then their answers and the torrent's alerts
// come, and the next document must see none of them.
#include "e2e/http_server.hpp"
#include "e2e/launcher_run.hpp"
#include "e2e/page_report.hpp"
#include "torrent/fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <iostream>
#include <mutex>

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr auto kMaxWait = 60s;  // a safety bound for a loaded machine, not a timing goal

// Answers GET /held.torrent and /held.bin only once open() was called (or after max_wait).
class Gate {
 public:
  explicit Gate(std::string torrent) : torrent_(std::move(torrent)) {
    for (const char* path : {"/held.torrent", "/held.bin"}) {
      http_.handle(path, [this, path](const std::string&, const std::string&) {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, kMaxWait, [this] { return open_; });
        return std::pair<int, std::string>(
            200, std::string(path) == "/held.torrent" ? torrent_ : std::string(1000, 'x'));
      });
    }
  }
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  std::string url() const { return http_.url(""); }

 private:
  std::string torrent_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  torrent_test::HttpServer http_;  // last: its thread ends before the members above go
};

// The calls released so far, by the extension's record lines "calls-released<TAB>n".
std::size_t released_calls(const LauncherRun& run) {
  std::size_t sum = 0;
  for (const std::string& line : run.log())
    if (line.rfind("calls-released\t", 0) == 0) sum += std::stoul(line.substr(15));
  return sum;
}

// The document that follows the one that goes: one with scripts that reports what it was given,
// and a static one (no script ever asks for its window, so nothing of the engine's script side
// tells that the old document went but the load itself).
struct Successor {
  const char* label;
  const char* page;
  bool reports;
};

class StaleDocument : public ::testing::TestWithParam<Successor> {};

TEST_P(StaleDocument, GoneFramesAndDocumentsReleaseTheirCallsAndGetNoCallbacks) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  const Successor& next = GetParam();
  torrent_test::TempDir scratch;
  // The pages, in a folder of their own: the test adds done.txt there when the next document
  // may report.
  const fs::path site = scratch.path() / "site";
  fs::create_directories(site);
  for (const char* name : {"stale_a.html", "stale_sub.html", "stale_b.html", "check.js"})
    fs::copy_file(test_pages() / name, site / name);
  torrent_test::write_file(site / "static.html", "<!DOCTYPE html><title>static</title><p>static");
  HttpServer server(site);
  const fs::path torrent_file = scratch.path() / "content.torrent";
  torrent_test::make_torrent(scratch.path() / "seed", "content", {{"a.bin", 64 * 1024}},
                             torrent_file, 16 * 1024);
  Gate gate(torrent_test::read_file(torrent_file));

  LauncherRun run;
  run.start({"--url=" + server.url("/stale_a.html?port=" + std::to_string(unused_port()) +
                                   "&next=" + next.page + "&gate=" + gate.url())});

  // The removed sub-frame's download call is released, not kept for an answer.
  ASSERT_TRUE(server.wait_report("frame_removed", kMaxWait)) << "the sub-frame was not removed";
  EXPECT_TRUE(run.wait_log([&](const std::string&) { return released_calls(run) >= 1; }, kMaxWait))
      << "the removed frame's call was not released";
  // So is the main document's add_url call once it has navigated away.
  if (next.reports) {
    ASSERT_TRUE(server.wait_report("b_ready", kMaxWait)) << "the next document did not load";
  }
  EXPECT_TRUE(run.wait_log([&](const std::string&) { return released_calls(run) >= 2; }, kMaxWait))
      << "the navigated document's call was not released";

  // Now the held work ends: the download answers, the torrent is added and alerts flow, all
  // for documents that are gone.
  gate.open();
  EXPECT_TRUE(run.wait_log(
      [](const std::string& l) { return l == "callback-dropped\tlauncher.torrent.on_alert"; },
      kMaxWait))
      << "no alert of the gone document was dropped";
  if (next.reports) {
    torrent_test::write_file(site / "done.txt", "done");
    expect_report(server, "stale_b", 2, kMaxWait);
  }
  if (HasFailure())
    for (const std::string& line : run.log()) std::cerr << "record: " << line << "\n";
  const int status = run.stop();
  EXPECT_TRUE(status != -1 && WIFEXITED(status)) << status;  // ended by itself, no crash
}

INSTANTIATE_TEST_SUITE_P(Successors, StaleDocument,
                         ::testing::Values(Successor{"scripted", "stale_b.html", true},
                                           Successor{"static", "static.html", false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace e2e
