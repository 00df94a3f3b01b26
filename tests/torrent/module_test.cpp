// launcher.torrent through the API host: calls as the page sends them, answers and alert
// callbacks as the scripts the page would run, with a real session on 127.0.0.1.
#include "torrent/fixture.hpp"
#include "torrent/torrents_api.hpp"

#include "api/api_test_support.hpp"

#include "bridge/host.hpp"
#include "bridge/support.hpp"
#include "bridge/ui_queue.hpp"
#include "common/config.hpp"
#include "common/game_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace {

using namespace torrent_test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// A host with the torrents module, a recording browser and a UI queue. Tests send API messages
// with call and read back the scripts the host produced; TearDown restores the working folder and
// the global command line, which tests may change.
class TorrentModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved so TearDown can restore them and one test's changes, such as NoTorrentsSwitch's
    // command line, do not leak into the next.
    saved_cwd_ = fs::current_path();
    saved_command_line_ = common::CommandLine::global();
    fs::create_directories(root());
    common::set_deleteme_dir(root() / "deleteme");
    // The content stays under tmp/seed/game for the Seeder, while game.torrent goes into root,
    // where the calls below name it as "game.torrent".
    make_torrent(tmp_.path() / "seed", "game", {{"data.bin", 300'000}, {"readme.txt", 100}},
                 root() / "game.torrent");
    host.start(browser);
  }
  void TearDown() override {
    // shutting_down is raised before stop, the same order the shutdown tests use.
    bridge::shutting_down = true;
    host.stop();
    fs::current_path(saved_cwd_);
    common::CommandLine::global() = saved_command_line_;
  }

  fs::path root() const { return tmp_.path() / "root"; }

  // Each call takes the next id, so next_id_ - 1 is always the id of the last call sent; answer
  // and several tests rely on that.
  void call(const std::string& name, bridge::ApiArgs args = {}) {
    host.on_api_message(browser, bridge::ApiMessage{name, next_id_++, std::move(args)});
  }
  // Runs the UI queue until a script matching pred has run (bounded); returns every script run
  // so far, oldest first, and forgets them.
  std::vector<std::string> until(const std::function<bool(const std::string&)>& pred) {
    // Scripts are gathered across rounds until any of them matches pred; every script taken in the
    // meantime is returned, including those after the match in the same batch.
    std::vector<std::string> got;
    ui.run_until(
        [&] {
          for (std::string& s : browser->taken()) got.push_back(std::move(s));
          return std::any_of(got.begin(), got.end(), pred);
        },
        std::chrono::seconds(30));
    return got;
  }
  // The answer script of the last call sent.
  std::string answer(const std::string& name, bridge::ApiArgs args = {}) {
    call(name, std::move(args));
    // Answer scripts have the form launcher._end_call(id,value,error); cutting the prefix and the
    // closing parenthesis leaves "value,error", e.g. "undefined,undefined". Other scripts taken
    // while waiting are discarded.
    const std::string prefix = "launcher._end_call(" + std::to_string(next_id_ - 1) + ",";
    for (const std::string& s :
         until([&](const std::string& s) { return s.rfind(prefix, 0) == 0; }))
      if (s.rfind(prefix, 0) == 0) return s.substr(prefix.size(), s.size() - prefix.size() - 1);
    // Returned when nothing matched within the time limit; it equals no expected answer, so the
    // assertion fails with a readable value.
    return "<no answer>";
  }

  // Set by the client factory below; a raw pointer to the latest client, which is owned by the
  // module.
  torrent::ClientImpl* last_client_ = nullptr;
  // tmp_ is declared before host, so it exists when host's initializer calls root() and is
  // destroyed only after the host.
  TempDir tmp_;
  bridge_test::ShutdownGuard guard;
  bridge::ScopedUiQueue ui;
  std::shared_ptr<bridge_test::RecordingBrowser> browser =
      std::make_shared<bridge_test::RecordingBrowser>();
  bridge::BrowserAPI_Impl host{
      {TorrentsAPI_Impl::spec([this](const fs::path& r, int flags, int mask) {
        torrent::ClientImpl::Options options;
        options.listen_address = "127.0.0.1";
        auto c = std::make_shared<torrent::ClientImpl>(r, flags, mask, options);
        last_client_ = c.get();
        return c;
      })},
      root()};
  int next_id_ = 0;
  fs::path saved_cwd_;
  common::CommandLine saved_command_line_;
};

TEST_F(TorrentModule, PreludeAndEntries) {
  const std::string& prelude = host.prelude();
  // The torrents block marker has to come before the session_start stub.
  const auto block = prelude.find("// --- torrents ---");
  const auto stub =
      prelude.find("\nlauncher.torrent.session_start=function(flags, alert_mask) {\n");
  ASSERT_NE(block, std::string::npos);
  ASSERT_NE(stub, std::string::npos);
  EXPECT_LT(block, stub);
  EXPECT_THAT(
      prelude,
      HasSubstr("launcher.torrent.on_alert.help = 'Callback. Will be called on torrent alerts.';"));
  EXPECT_THAT(prelude, HasSubstr("launcher.torrent.add.help = '[DEPRECATED]';"));
  const char* const order[] = {"session_start",    "session_stop",       "pause",
                               "set_alert_mask",   "set_session_option", "listen_on",
                               "enable_upnp",      "enable_natpmp",      "post_status",
                               "add_url",          "add_file",           "remove",
                               "save_resume_data", "get_status"};
  // Each function must appear strictly after the previous one, so the loop checks the exact order
  // given in `order`.
  std::size_t at = 0;
  for (const char* name : order) {
    const auto pos = prelude.find(std::string("\nlauncher.torrent.") + name + "=function(");
    ASSERT_NE(pos, std::string::npos) << name;
    EXPECT_GT(pos, at) << name;
    at = pos;
  }
}

TEST_F(TorrentModule, WithoutSession) {
  // Without session_start, get_status answers with an empty object while every other call gets the
  // same error answer.
  EXPECT_EQ(answer("torrent.get_status"), "{},undefined");
  const std::pair<const char*, bridge::ApiArgs> calls[] = {
      {"torrent.pause", {true}},
      {"torrent.session_stop", {}},
      {"torrent.set_session_option", {"cache_size", 1.0}},
      {"torrent.listen_on", {6881, 6889}},
      {"torrent.add_file", {"game.torrent", ""}},
      {"torrent.remove", {}},
      {"torrent.save_resume_data", {0, "x"}},
      {"torrent.post_status", {}},
  };
  for (const auto& [name, args] : calls)
    EXPECT_EQ(answer(name, args), "undefined,':system:21'") << name;
}

TEST_F(TorrentModule, NoTorrentsSwitch) {
  // The switch is read from the global command line, which TearDown restores.
  common::CommandLine::global() = common::CommandLine({"/opt/launcher", "--no-torrents"});
  EXPECT_EQ(answer("torrent.session_start", {3, 1}), "undefined,\"torrents are disabled\"");
  EXPECT_EQ(answer("torrent.get_status"), "{},undefined");
}

TEST_F(TorrentModule, DownloadWithAlertsAndStatus) {
  Seeder seeder(root() / "game.torrent", tmp_.path() / "seed");
  EXPECT_EQ(answer("torrent.session_start", {1, 0x1FFF & ~0x800}), "undefined,undefined");
  // A second start on a running session is refused.
  EXPECT_EQ(answer("torrent.session_start", {1, 1}), "undefined,\"session already started\"");
  EXPECT_EQ(answer("torrent.set_session_option", {"enable_outgoing_utp", 0.0}),
            "undefined,undefined");
  // An unknown option name is answered with the error text "name".
  EXPECT_EQ(answer("torrent.set_session_option", {"Cache_size", 1.0}), "undefined,\"name\"");
  EXPECT_EQ(answer("torrent.listen_on", {0, 0}), "undefined,undefined");
  // remove before any torrent has been added reports an invalid handle.
  EXPECT_EQ(answer("torrent.remove"), "undefined,\"invalid torrent handle used\"");
  EXPECT_EQ(answer("torrent.add_file", {"game.torrent", "game.resume"}), "undefined,undefined");
  // Only one torrent per session is accepted.
  EXPECT_EQ(answer("torrent.add_url", {"http://127.0.0.1:1/x.torrent", ""}),
            "undefined,\"cannot add more than one torrent\"");
  ASSERT_NE(last_client_, nullptr);
  // The seeder dials the client directly, so no tracker is involved.
  seeder.connect(last_client_->listen_port());

  const auto scripts = until([](const std::string& s) {
    return s.find("\"torrent_finished_alert\"") != std::string::npos;
  });
  std::vector<std::string> alerts;
  for (const std::string& s : scripts)
    if (s.rfind("launcher.torrent.on_alert(", 0) == 0) alerts.push_back(s);
  // Alert scripts carry category, type, message and a record as a JavaScript object, which is
  // empty for torrent_finished_alert.
  EXPECT_THAT(
      alerts,
      ::testing::Contains(MatchesRegex(
          "launcher\\.torrent\\.on_alert\\(64,\"torrent_finished_alert\",\"[^\"]*\",\\{\\}\\)")));
  EXPECT_THAT(alerts, ::testing::Contains(MatchesRegex(
                          "launcher\\.torrent\\.on_alert\\(128,\"piece_finished_alert\",\"[^\"]*\","
                          "\\{'piece_index':[0-9]+,\\}\\)")));
  // The downloaded file must match the seeded one byte for byte.
  EXPECT_TRUE(read_file(tmp_.path() / "seed" / "game" / "data.bin") ==
              read_file(root() / "game" / "data.bin"));

  EXPECT_THAT(answer("torrent.get_status"),
              MatchesRegex("\\{'finished':true,.*'progress':1,'dt':[0-9]+,\\},undefined"));
  EXPECT_EQ(answer("torrent.save_resume_data", {1, "game.resume"}), "undefined,undefined");
  until([](const std::string& s) {
    return s.find("\"save_resume_data_alert\"") != std::string::npos;
  });
  // The resume file is only checked after save_resume_data_alert has arrived.
  EXPECT_TRUE(fs::exists(root() / "game.resume"));

  // answers to requests made before session_stop reach the page before its own answer
  call("torrent.post_status");
  call("torrent.session_stop");
  const std::string stop_answer =
      "launcher._end_call(" + std::to_string(next_id_ - 1) + ",undefined,undefined)";
  // Everything up to the exact stop answer is collected, so the state update from post_status can
  // be shown to arrive earlier.
  const auto tail = until([&](const std::string& s) { return s == stop_answer; });
  const auto update = std::find_if(tail.begin(), tail.end(), [](const std::string& s) {
    return s.find("\"state_update_alert\"") != std::string::npos;
  });
  const auto stop = std::find(tail.begin(), tail.end(), stop_answer);
  ASSERT_NE(stop, tail.end());
  EXPECT_LT(update, stop);
  // After the stop, status is empty again, as it was with no session.
  EXPECT_EQ(answer("torrent.get_status"), "{},undefined");

  // a new session after the stop; the resume file lets it seed at once
  EXPECT_EQ(answer("torrent.session_start", {1, 1}), "undefined,undefined");
  EXPECT_EQ(answer("torrent.add_file", {"game.torrent", "game.resume"}), "undefined,undefined");
  std::string status;
  // Each round sends a fresh get_status call and retries every 20 ms for up to 10 seconds until
  // the state reads seeding.
  testing_support::wait_until(
      [&] {
        status = answer("torrent.get_status");
        return status.find("'state':'seeding'") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20));
  EXPECT_THAT(status, HasSubstr("'finished':true,"));
}

// add_url downloads elsewhere, yet answers as before: the same texts, and the torrent calls
// made after it answer after it, in order, seeing what it did.
// Alerts go to the document of the latest torrent call: once the page has moved on they are
// dropped, until the new document uses the module itself.
TEST_F(TorrentModule, AlertsGoOnlyToTheDocumentOfTheLatestTorrentCall) {
  Seeder seeder(root() / "game.torrent", tmp_.path() / "seed");
  EXPECT_EQ(answer("torrent.session_start", {1, 0x1FFF & ~0x800}), "undefined,undefined");
  EXPECT_EQ(answer("torrent.set_session_option", {"enable_outgoing_utp", 0.0}),
            "undefined,undefined");
  EXPECT_EQ(answer("torrent.listen_on", {0, 0}), "undefined,undefined");
  EXPECT_EQ(answer("torrent.add_file", {"game.torrent", ""}), "undefined,undefined");
  ASSERT_NE(last_client_, nullptr);

  // From here on, scripts for the earlier document appear in taken_dropped instead of taken.
  browser->shown = 1;  // the page navigated
  seeder.connect(last_client_->listen_port());
  std::vector<std::string> dropped;
  ui.run_until(
      [&] {
        for (std::string& s : browser->taken_dropped()) dropped.push_back(std::move(s));
        return std::any_of(dropped.begin(), dropped.end(), [](const std::string& s) {
          return s.find("\"torrent_finished_alert\"") != std::string::npos;
        });
      },
      std::chrono::seconds(30));
  EXPECT_THAT(dropped, ::testing::Contains(
                           StartsWith("launcher.torrent.on_alert(64,\"torrent_finished_alert\"")));
  // None of the scripts delivered to the current document may be an alert.
  for (const std::string& s : browser->taken())
    EXPECT_THAT(s, Not(StartsWith("launcher.torrent.on_alert("))) << s;

  // The new document's own call: the alerts after it are its own.
  call("torrent.post_status");
  const auto scripts = until(
      [](const std::string& s) { return s.find("\"state_update_alert\"") != std::string::npos; });
  EXPECT_THAT(scripts, ::testing::Contains(StartsWith("launcher.torrent.on_alert(")));
}

TEST_F(TorrentModule, AddUrlAnswersAsIfItsDownloadRanInItsPlace) {
  HttpServer http;
  http.serve("/missing.torrent", 404, "gone");
  http.serve("/garbage.torrent", 200, "this is not bencoded");
  std::promise<void> entered;
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  const std::string torrent = read_file(root() / "game.torrent");
  // The handler signals that it was reached, then blocks on the gate for up to 60 seconds, so the
  // add_url download stays pending while the next calls are sent.
  http.handle("/gate.torrent", [&, gate](const std::string&, const std::string&) {
    entered.set_value();
    gate.wait_for(std::chrono::seconds(60));
    return std::make_pair(200, torrent);
  });
  EXPECT_EQ(answer("torrent.session_start", {1, 1}), "undefined,undefined");
  struct Case {
    std::string url;
    std::string answer;  // a regular expression
  } cases[] = {
      {http.url("/missing.torrent"), "undefined,'torrent_info:net:404'"},
      {"ftp://127.0.0.1/game.torrent", "undefined,'torrent_info:net:-301'"},
      {"http://127.0.0.1:" + std::to_string(api_test::unused_port()) + "/x.torrent",
       "undefined,'torrent_info:net:-102'"},
      {http.url("/garbage.torrent"), "undefined,'torrent_info:bdecode:[0-9]+'"},
  };
  for (const Case& c : cases)
    EXPECT_THAT(answer("torrent.add_url", {c.url, ""}), MatchesRegex(c.answer)) << c.url;

  // add_url, get_status and add_file go out back to back with ids add_id, add_id + 1 and add_id +
  // 2.
  call("torrent.add_url", {http.url("/gate.torrent"), ""});
  const int add_id = next_id_ - 1;
  call("torrent.get_status");
  call("torrent.add_file", {"game.torrent", ""});
  // The server is inside the handler, so the download has started but cannot finish before the
  // gate opens.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  open_gate.set_value();
  std::vector<std::string> answers;
  // Waits for add_file's answer; exactly three answers must then appear in id order: add_url
  // succeeds, get_status returns an object because the torrent was added, and add_file is refused.
  const auto scripts = until([&](const std::string& s) {
    return s.rfind("launcher._end_call(" + std::to_string(add_id + 2) + ",", 0) == 0;
  });
  for (const std::string& s : scripts)
    if (s.rfind("launcher._end_call(", 0) == 0) answers.push_back(s);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], "launcher._end_call(" + std::to_string(add_id) + ",undefined,undefined)");
  EXPECT_THAT(answers[1], StartsWith("launcher._end_call(" + std::to_string(add_id + 1) + ",{'"));
  EXPECT_EQ(answers[2], "launcher._end_call(" + std::to_string(add_id + 2) +
                            ",undefined,\"cannot add more than one torrent\")");
}

// The launcher's end while a server drips the .torrent: the download is cancelled, so the
// background thread and the session end at once (the download's own limit is minutes away).
TEST_F(TorrentModule, ShutdownDuringADrippingAddUrlEndsPromptly) {
  // With no proxy variables set, the request goes straight to the loopback server.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  api_test::LoopbackServer dripping;
  EXPECT_EQ(answer("torrent.session_start", {1, 1}), "undefined,undefined");
  call("torrent.add_url", {dripping.url("/drip"), ""});
  call("torrent.get_status");
  // Shutdown starts while add_url is still receiving the dripping body.
  bridge::shutting_down = true;
  const auto start = std::chrono::steady_clock::now();
  host.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
      << "the host waited for the download";  // a bound against hanging, not a speed goal
  ui.run_pending();
  // next_id_ - 2 is add_url's id; no answer to it may reach the page after the shutdown.
  for (const std::string& s : browser->taken())
    EXPECT_THAT(s, Not(StartsWith("launcher._end_call(" + std::to_string(next_id_ - 2) + ",")))
        << s;
}

TEST_F(TorrentModule, ShutdownAbortsTheSessionAndDropsAlerts) {
  EXPECT_EQ(answer("torrent.session_start", {1, 1}), "undefined,undefined");
  EXPECT_EQ(answer("torrent.add_file", {"game.torrent", ""}), "undefined,undefined");
  // Stopping right after add_file must abort the session without delivering any alert scripts to
  // the page.
  bridge::shutting_down = true;
  host.stop();
  ui.run_pending();
  for (const std::string& s : browser->taken())
    EXPECT_THAT(s, Not(StartsWith("launcher.torrent.on_alert("))) << s;
}

}  // namespace
