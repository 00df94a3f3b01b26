// The loaded libzun.so end to end: a test driver answers the page questions like a page would,
// the server list comes from a local HTTP server, and the game is a real game-sim process
// started by "execute" through the game transport.
#include "zun/SvrList.pb.h"
#include "zun/helpers.hpp"
#include "testing/game_sim_events.hpp"

#include "common/utf.hpp"
#include "testing/utf_cases.hpp"
#include "testing/child.hpp"
#include "testing/hex.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::GameSimEvent;
using testing_support::read_game_sim_events;
using testing_support::received;
using testing_support::wait_until;
using namespace std::chrono_literals;

struct Library {
  void* handle = nullptr;
  zun_init_fn init = nullptr;
  zun_command_fn command = nullptr;
  zun_shutdown_fn shutdown = nullptr;
};

Library& library() {
  static Library lib = [] {
    Library l;
    l.handle = dlopen(LAUNCHER_BIN_DIR "/libzun.so", RTLD_NOW | RTLD_LOCAL);
    if (l.handle) {
      l.init = reinterpret_cast<zun_init_fn>(dlsym(l.handle, "zun_init"));
      l.command = reinterpret_cast<zun_command_fn>(dlsym(l.handle, "zun_command"));
      l.shutdown = reinterpret_cast<zun_shutdown_fn>(dlsym(l.handle, "zun_shutdown"));
    }
    return l;
  }();
  return lib;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string u16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Runs a program (argv[0] looked up in PATH) with extra environment entries and waits for it.
int run(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp, args;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool voice_program_running() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    if (read_text(entry.path() / "comm") == "TeamSpeak\n") return true;
  }
  return false;
}

class ZunGame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
    server = new zun_test::HttpServer(zun_test::data_dir());
    // The bridge makes its private socket folder here; 0711 lets the test open one socket to
    // another user (ConnectionsOfAnotherUserAreRefused) without touching the session's folder.
    runtime = std::make_unique<testing_support::TempDir>(fs::path("/tmp"));
    chmod(runtime->path().c_str(), 0711);
    setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
    runtime_dir = runtime->path().string();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    runtime.reset();
    runtime_dir.clear();
  }
  static inline std::unique_ptr<testing_support::TempDir> runtime;
  static inline std::string runtime_dir;

  void SetUp() override {
    ASSERT_TRUE(library().handle) << dlerror();
    voice_at_start = voice_program_running();
    exe = dir / "game.sh";
    std::ofstream(exe) << "#!/bin/sh\nexec " << LAUNCHER_BIN_DIR << "/game-sim --script "
                       << (dir / "script.txt").string() << " --out " << (dir / "out.jsonl").string()
                       << " \"$@\"\n";
    fs::permissions(exe, fs::perms::owner_all);
    page.answer("l2w_getExeInfo", dir.string() + "|" + exe.string());
    page.answer("l2w_getUserPermission", "0");
    page.answer("l2w_getServerList", server->url("/valid.xml"));
    page.answer("l2w_getOTP", "ticket-1");
    page.answer("l2w_getUserCharCnt", "10001|10001,3|");
    page.on("l2w_getWebLinkUrl", [](const zun_test::Question& q) {
      return "https://web.example/page?id=" + (q.args.empty() ? std::string() : q.args[0]);
    });
    library().init(&zun_test::FakePage::callback, &page);
    library().command("login|player7");
    ASSERT_TRUE(page.wait_for("l2w_getExeInfo"));
  }

  void TearDown() override { library().shutdown(); }

  // Starts the game with `steps` as its script and waits until the bridge reports its end.
  // Returns the l2w_gameEnd arguments ("code,detail").
  std::string play(const std::vector<std::string>& steps, const std::string& language = "en") {
    std::ofstream script(dir / "script.txt");
    for (const auto& s : steps) script << s << "\n";
    script.close();
    const std::size_t ends = page.questions("l2w_gameEnd").size();
    library().command(("execute|" + language).c_str());
    if (!page.wait_for("l2w_gameEnd", ends + 1, 30000)) return "no end";
    const auto q = page.questions("l2w_gameEnd").back();
    return q.args.size() == 2 ? q.args[0] + "," + q.args[1] : "bad";
  }

  std::vector<GameSimEvent> events() { return read_game_sim_events(dir / "out.jsonl"); }

  // Waits (bounded) until game-sim has printed a line containing `text`.
  bool wait_output(const std::string& text) {
    return wait_until([&] { return read_text(dir / "out.jsonl").find(text) != std::string::npos; },
                      15s, 20ms);
  }

  // The bridge's socket, found in the runtime folder.
  static std::string bridge_socket() {
    for (const auto& entry : fs::directory_iterator(runtime_dir)) {
      if (entry.path().filename().string().rfind("zun-", 0) == 0 &&
          fs::exists(entry.path() / "window")) {
        return (entry.path() / "window").string();
      }
    }
    return {};
  }

  // The socket path the bridge gave the game, from game-sim's start line.
  std::string window_path() {
    for (const GameSimEvent& e : events()) {
      if (e.event == "start") return testing_support::game_sim_field(e.line, "window");
    }
    return {};
  }

  static zun_test::HttpServer* server;
  zun_test::FakePage page;
  zun_test::StderrCapture log;
  bool voice_at_start = false;
  testing_support::TempDir game_dir;  // the game's script and output
  fs::path dir = game_dir.path();
  fs::path exe;
};
zun_test::HttpServer* ZunGame::server = nullptr;

TEST_F(ZunGame, StartsTheGameAndAnswersUserIdAndTicket) {
  EXPECT_EQ(
      play({"send 1", "expect 2", "send 3", "expect 4", "send 1020 u32:12,1,0xC0000005", "exit 0"}),
      "5,49152");
  const auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_NE(ev[0].line.find("\"args\":[\"-LANGUAGEEXT=en\"]"), std::string::npos) << ev[0].line;
  const std::string root = fs::canonical(fs::path(LAUNCHER_BIN_DIR).parent_path()).string();
  EXPECT_NE(ev[0].line.find("\"cwd\":\"" + root + "\""), std::string::npos) << ev[0].line;
  ASSERT_EQ(received(ev, 2).size(), 1u);
  EXPECT_EQ(received(ev, 2)[0], u16("player7"));
  ASSERT_EQ(received(ev, 4).size(), 1u);
  EXPECT_EQ(received(ev, 4)[0], "ticket-1");
  EXPECT_TRUE(log.contains("user id : player7"));
  EXPECT_TRUE(log.contains("Ticket acquired [8 bytes]"));  // the ticket itself is not logged
  EXPECT_TRUE(log.contains("GameExitcode c0000005"));
  EXPECT_TRUE(log.contains("Game terminated"));
}

TEST_F(ZunGame, ExitReportsGiveCodeAndDetail) {
  struct Case {
    std::vector<std::string> steps;
    std::string end;
  } cases[] = {
      {{"send 1020 u32:12,0,0xC0000005"}, "0,49152"},                // flag 0: code 0
      {{"send 1020 u32:12,1,0x00070009"}, "9,0"},                    // top bit clear: detail 0
      {{"send 1001", "send 1002 zeros:3", "exit 3"}, "65535,1002"},  // no report: the last id
      {{}, "65535,0"},
      {{"send 1020 u32:12,1"}, "65535,1020"},  // wrong size: no report stored
  };
  for (const Case& c : cases) EXPECT_EQ(play(c.steps), c.end) << c.steps.size();
  EXPECT_TRUE(log.contains("invalid exit code size : 8"));
  EXPECT_EQ(page.questions("l2w_gameEvent").size(), 1u);
  EXPECT_EQ(page.questions("l2w_gameEvent")[0].args, std::vector<std::string>{"1002"});
}

TEST_F(ZunGame, EmptyLanguageAndLaunchFailures) {
  EXPECT_EQ(play({}, ""), "65535,0");
  EXPECT_NE(events()[0].line.find("\"args\":[]"), std::string::npos);

  page.answer("l2w_getServerList", "");
  EXPECT_EQ(play({}), "273,0");
  page.answer("l2w_getServerList", server->url("/no_mask.xml"));
  EXPECT_EQ(play({}), "273,3");
  page.answer("l2w_getServerList", server->url("/status/503"));
  EXPECT_EQ(play({}), "273,503");
  page.answer("l2w_getServerList", "http://127.0.0.1:1/list.xml");  // no request possible: starts
  EXPECT_EQ(play({"send 1020 u32:12,1,4"}), "4,0");

  page.answer("l2w_getServerList", server->url("/valid.xml"));
  page.answer("l2w_getExeInfo", dir.string() + "|" + (dir / "missing.exe").string());
  library().command("login|player7");
  ASSERT_TRUE(page.wait_for("l2w_getExeInfo", 2));
  EXPECT_EQ(play({}), "275,2");
  EXPECT_TRUE(log.contains("> Game Execution failed"));
}

proto_ServerList::ServerList arbiter_reply(const std::string& payload) {
  proto_ServerList::ServerList message;
  EXPECT_TRUE(message.ParsePartialFromString(payload));
  return message;
}

TEST_F(ZunGame, ArbiterRepliesSortedAndRefreshesWhenAsked) {
  EXPECT_EQ(play({"send 5 u32:1", "expect 6", "send 5 u32:1", "expect 6", "send 5 u32:-1",
                  "expect 6", "send 5 hex:0100", "expect 6", "send 1020 u32:12,1,0"}),
            "0,0");
  const auto replies = received(events(), 6);
  ASSERT_EQ(replies.size(), 4u);
  const auto ids = [](const proto_ServerList::ServerList& m) {
    std::vector<int> v;
    for (const auto& s : m.servers()) v.push_back(s.id());
    return v;
  };
  const auto first = arbiter_reply(replies[0]);
  EXPECT_EQ(ids(first), (std::vector<int>{10002, 10001, 20001}));  // category ascending
  EXPECT_EQ(first.sort_column(), 1);
  EXPECT_EQ(first.last_server_id(), 10001);
  EXPECT_EQ(ids(arbiter_reply(replies[1])), (std::vector<int>{20001, 10001, 10002}));  // flipped
  const auto refreshed = arbiter_reply(replies[2]);
  EXPECT_EQ(refreshed.sort_column(), 0);
  EXPECT_EQ(ids(refreshed), (std::vector<int>{10001, 10002, 20001}));  // last played first
  EXPECT_EQ(refreshed.servers(0).name(), u16("Alpha (3)"));
  EXPECT_EQ(refreshed.servers(0).ip(), 0x0A000001u);
  // 10002 needs bit 1: the user's 3 characters of group 1 are all on 10001, not here.
  EXPECT_EQ(refreshed.servers(1).permitted(), 0u);
  EXPECT_EQ(refreshed.servers(2).permitted(), 0u);        // 20001 needs bit 0 and has no characters
  EXPECT_EQ(arbiter_reply(replies[3]).sort_column(), 0);  // a payload of 2 bytes counts as 0
  EXPECT_TRUE(log.contains("GL_REQUEST_ARBITER [-1]"));
  EXPECT_TRUE(log.contains("CharCnt [10001|10001,3|]"));
}

// A list server whose error answer never ends: the start and the game's list request both go
// on at its headers, where they used to wait for a body that never came.
TEST_F(ZunGame, NeverEndingErrorAnswersEndAtTheirHeaders) {
  page.answer("l2w_getServerList", server->url("/endless-status/503"));
  EXPECT_EQ(play({}), "273,503");

  // The start gets the list; the game's first list request fetches again and meets the endless
  // 503, so it is answered from the stored list, and the game's end reaches the page.
  page.answer("l2w_getServerList", server->url("/then-endless/1/valid.xml"));
  EXPECT_EQ(play({"send 5 u32:1", "expect 6", "send 1020 u32:12,1,0"}), "0,0");
  const auto replies = received(events(), 6);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(arbiter_reply(replies[0]).servers_size(), 3);
}

// Fetches show up as the document's declaration line in the log.
TEST_F(ZunGame, PhaseRuleSetsTheRefreshFlag) {
  const auto fetches = [&] {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l == "XmlDeclaration";
    return n;
  };
  EXPECT_EQ(
      play({"send 5 u32:0", "expect 6", "send 5 u32:0", "expect 6", "send 1002", "send 5 u32:0",
            "expect 6", "send 1004", "send 5 u32:0", "expect 6", "send 1020 u32:12,1,0"}),
      "0,0");
  // execute fetches; the first request after a start fetches again; the second uses the cache;
  // 1002 enters phase 1 (no refresh); 1004 leaves phase 1, so the next request fetches.
  EXPECT_EQ(fetches(), 3u);
  std::vector<std::string> events_asked;
  for (const auto& q : page.questions("l2w_gameEvent")) events_asked.push_back(q.args.at(0));
  EXPECT_EQ(events_asked, (std::vector<std::string>{"1002", "1004"}));
}

TEST_F(ZunGame, WebPageReplyLayoutAndHostileGameText) {
  EXPECT_EQ(play({"send 26 u32utf16:42,news\" + alert(1) + \"", "expect 27", "send 26 hex:0100",
                  "send 25 u32:7", "send 25 hex:07", "send 19 hex:010203", "send 500",
                  "send 21 text:x", "send 1020 u32:12,1,0"}),
            "0,0");
  const auto replies = received(events(), 27);
  ASSERT_EQ(replies.size(), 1u);
  std::string expected("\x2a\0\0\0", 4);
  expected += u16("https://web.example/page?id=42|");
  expected += std::string(2, '\0');
  EXPECT_EQ(replies[0], expected);
  const auto asked = page.questions("l2w_getWebLinkUrl");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].well_formed);
  EXPECT_EQ(asked[0].args, (std::vector<std::string>{"42", "news\" + alert(1) + \""}));
  ASSERT_EQ(page.questions("l2w_openPopup").size(), 1u);
  EXPECT_EQ(page.questions("l2w_openPopup")[0].args, std::vector<std::string>{"7"});
  EXPECT_TRUE(log.contains("invalid page id size : 2"));
  EXPECT_TRUE(log.contains("invalid page id size : 1"));
  EXPECT_TRUE(log.contains("invalid set vol size : 3"));
  EXPECT_TRUE(log.contains("CLIENT MESSAGE [500]"));
  EXPECT_TRUE(log.contains("GL_SILENCE_USER"));
}

// Texts crossing between the game and the page through the loaded library follow the codec's
// one rule on every leg: game-sim's UTF-8 -> UTF-16 (its u32utf16 payloads), the library's
// UTF-16 -> page literal, the page's UTF-8 answer -> UTF-16 for the game, and game-sim's
// UTF-16 -> UTF-8 (its utf16_after_u32 field).
TEST_F(ZunGame, TextsCrossBetweenGameAndPageByTheOneRule) {
  const auto& from_utf8 = utf_test::from_utf8_cases();
  const auto& from_utf16 = utf_test::from_utf16_cases();
  constexpr std::size_t kUtf16Ids = 100;  // page ids of the UTF-16 rows
  page.on("l2w_getWebLinkUrl", [&from_utf8](const zun_test::Question& q) {
    const std::size_t id = q.args.empty() ? kUtf16Ids : std::stoul(q.args[0]);
    return id < from_utf8.size() ? from_utf8[id].utf8 : std::string("url");
  });
  const auto le = [](std::u16string_view units) {
    std::string out;
    for (char16_t u : units) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    }
    return out;
  };
  const auto id_bytes = [](std::size_t id) {
    std::string out;
    for (int k = 0; k < 4; ++k) out += static_cast<char>((id >> (8 * k)) & 0xFF);
    return out;
  };
  std::vector<std::string> steps;
  for (std::size_t i = 0; i < from_utf8.size(); ++i) {
    steps.push_back("send 26 u32utf16:" + std::to_string(i) + "," + from_utf8[i].utf8);
    steps.push_back("expect 27");
  }
  for (std::size_t k = 0; k < from_utf16.size(); ++k) {
    steps.push_back("send 26 hex:" +
                    testing_support::hex(id_bytes(kUtf16Ids + k) + le(from_utf16[k].utf16)));
    steps.push_back("expect 27");
  }
  steps.push_back("send 1020 u32:12,1,0");
  ASSERT_EQ(play(steps), "0,0");

  const auto asked = page.questions("l2w_getWebLinkUrl");
  std::vector<std::string> replies, reply_lines;  // payloads and game-sim's lines of the 27s
  for (const auto& e : events()) {
    if (e.id != 27 || e.line.find("\"event\":\"recv\"") == std::string::npos) continue;
    replies.push_back(e.payload);
    reply_lines.push_back(e.line);
  }
  ASSERT_EQ(asked.size(), from_utf8.size() + from_utf16.size());
  ASSERT_EQ(replies.size(), asked.size());
  for (std::size_t i = 0; i < from_utf8.size(); ++i) {
    SCOPED_TRACE(from_utf8[i].label);
    const std::string text = utf::to_utf8(from_utf8[i].utf16);
    EXPECT_TRUE(asked[i].well_formed);
    EXPECT_EQ(asked[i].args, (std::vector<std::string>{std::to_string(i), text}));
    EXPECT_EQ(replies[i], id_bytes(i) + le(from_utf8[i].utf16 + u"|") + std::string(2, '\0'));
    EXPECT_NE(reply_lines[i].find("\"utf16_after_u32\":\"" + text + "|\""), std::string::npos)
        << reply_lines[i];
  }
  for (std::size_t k = 0; k < from_utf16.size(); ++k) {
    SCOPED_TRACE(from_utf16[k].label);
    const zun_test::Question& q = asked[from_utf8.size() + k];
    EXPECT_TRUE(q.well_formed);
    EXPECT_EQ(q.args,
              (std::vector<std::string>{std::to_string(kUtf16Ids + k), from_utf16[k].utf8}));
  }
}

TEST_F(ZunGame, EmptyPageAnswersStillGetReplies) {
  page.on("l2w_getWebLinkUrl", [](const zun_test::Question&) { return std::string(); });
  page.answer("l2w_getOTP", "");
  EXPECT_EQ(play({"send 26 u32:5", "expect 27", "send 3", "expect 4", "send 1020 u32:12,1,0"}),
            "0,0");
  ASSERT_EQ(received(events(), 4).size(), 1u);
  EXPECT_EQ(received(events(), 4)[0], "");  // no ticket was ever given
  EXPECT_TRUE(log.contains("ticket data length [0]"));
  const auto replies = received(events(), 27);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], std::string("\x05\0\0\0|\0\0\0", 8));
  EXPECT_TRUE(log.contains("FAILED l2w_getWebLinkUrl"));
}

// Messages from another process of the same user are dropped, except the exit reports.
TEST_F(ZunGame, OtherProcessesMayOnlyReportExits) {
  std::thread other([&] {
    if (!wait_output("\"event\":\"connected\"")) return;
    const fs::path out = dir / "other.jsonl";
    run({std::string(LAUNCHER_BIN_DIR) + "/game-sim", "--out", out.string(), "--step", "send 1",
         "--step", "send 1020 u32:12,1,0x77", "--step", "send 1021 text:boom", "--step",
         "wait 300"},
        {"LAUNCHER_WINDOW=" + window_path()});
    const auto ev = read_game_sim_events(out);
    EXPECT_TRUE(received(ev, 2).empty());  // its request got no reply
    std::ofstream(dir / "other.done") << "done";
  });
  // The game serves until the other process is through, then exits without a report of its own.
  const std::string end =
      play({"send 1", "expect 2", "wait_file " + (dir / "other.done").string() + " 30000"});
  other.join();
  EXPECT_TRUE(fs::exists(dir / "other.done"));
  EXPECT_EQ(end, "119,0");  // 0x77 from the other process's exit report
  EXPECT_TRUE(log.contains("GameExitCrash"));
  EXPECT_EQ(received(events(), 2).size(), 1u);  // the game's own request was answered
}

TEST_F(ZunGame, ConnectionsOfAnotherUserAreRefused) {
  if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv";
  std::thread other([&] {
    if (!wait_output("\"event\":\"connected\"")) return;
    const fs::path socket = window_path();
    // Open the private folder to others, so that only the peer check stands in the way.
    chmod(socket.parent_path().c_str(), 0711);
    chmod(socket.c_str(), 0666);
    const fs::path out = dir / "stranger.jsonl";
    int fd = open(out.c_str(), O_CREAT | O_WRONLY, 0666);
    close(fd);
    chmod(out.c_str(), 0666);
    chmod(dir.c_str(), 0755);
    // A copy the other user can reach whatever the build folder's parents allow.
    const fs::path sim = dir / "game-sim";
    fs::copy_file(fs::path(LAUNCHER_BIN_DIR) / "game-sim", sim);
    chmod(sim.c_str(), 0755);
    const int code = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          sim.string(), "--out", out.string(), "--step", "send 1"},
                         {"LAUNCHER_WINDOW=" + socket.string()});
    std::ofstream(dir / "stranger.code") << code;
  });
  EXPECT_EQ(
      play({"wait_file " + (dir / "stranger.code").string() + " 30000", "send 1020 u32:12,1,1"}),
      "1,0");
  other.join();
  EXPECT_EQ(read_text(dir / "stranger.code"), "4");  // the connection was closed
  EXPECT_TRUE(log.contains("game connection refused: peer uid 65534"));
}

TEST_F(ZunGame, BadFramesCloseTheConnectionOnly) {
  struct Case {
    std::string raw;
    std::string why;
  } cases[] = {
      {"01000000010000000100000001000004", "over 64 MiB"},
      {"07000000010000000100000000000000", "unknown kind"},
      {"02000000630000000000000004000000"
       "01000000",
       "result for an unknown seq"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(play({"send 1", "expect 2", "raw " + c.raw, "serve_until_closed 10000"}), "65535,1")
        << c.why;
    const auto ev = events();
    EXPECT_EQ(ev.back().line, "{\"event\":\"exit\",\"code\":4}") << c.why;
    std::error_code ec;
    fs::remove(dir / "out.jsonl", ec);
  }
  // The bridge still serves the next game.
  EXPECT_EQ(play({"send 1", "expect 2", "send 1020 u32:12,1,2"}), "2,0");
}

TEST_F(ZunGame, RandomFramesNeverBreakTheBridge) {
  std::mt19937 rng(1213);
  std::vector<std::string> steps;
  for (int i = 0; i < 60; ++i) {
    static const std::uint32_t ids[] = {1,  3,  5,    7,    8,    10,   12,   19,  20,
                                        25, 26, 1000, 1002, 1006, 1012, 1026, 4000};
    const std::uint32_t id = ids[rng() % std::size(ids)];
    std::string hex;
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(rng() & 0xFF));
      hex += b;
    }
    steps.push_back("send " + std::to_string(id) + (hex.empty() ? "" : " hex:" + hex));
  }
  steps.push_back("send 1020 u32:12,1,6");
  EXPECT_EQ(play(steps), "6,0");
  EXPECT_EQ(play({"send 1", "expect 2", "send 1020 u32:12,1,8"}), "8,0");
}

TEST_F(ZunGame, VoiceRoomsFailWithoutTheVoiceProgram) {
  // ZunVoice, perhaps running beside this test, starts a process of that name.
  if (voice_at_start || voice_program_running()) GTEST_SKIP() << "a process named TeamSpeak runs";
  EXPECT_EQ(play({"send 10 text:lobby", "expect 11", "send 12", "expect 13", "send 8",
                  "send 1020 u32:12,1,0"}),
            "0,0");
  EXPECT_TRUE(log.contains("GL_JOIN_ROOM"));
  EXPECT_TRUE(log.contains("GL_LEAVE_ROOM"));
  EXPECT_FALSE(log.contains_prefix("Shell execute"));
}

// With a process named "TeamSpeak" running when the bridge starts, the rooms drive the
// remote-control tool (a stand-in "tsControl" on PATH that writes down its arguments).
class ZunVoice : public ZunGame {
 protected:
  void SetUp() override {
    std::ofstream(tools / "tsControl")
        << "#!/bin/sh\necho \"$@\" >> " << (tools / "ts.log").string() << "\n";
    fs::permissions(tools / "tsControl", fs::perms::owner_all);
    fs::copy_file("/bin/sleep", tools / "TeamSpeak");
    std::string program = (tools / "TeamSpeak").string(), seconds = "60";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    ASSERT_EQ(posix_spawn(&voice_pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    wait_until(
        [&] { return read_text("/proc/" + std::to_string(voice_pid) + "/comm") == "TeamSpeak\n"; },
        10s);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (tools.string() + ":" + old_path).c_str(), 1);
    ZunGame::SetUp();
  }
  void TearDown() override {
    ZunGame::TearDown();
    setenv("PATH", old_path.c_str(), 1);
    kill(voice_pid, SIGKILL);
    waitpid(voice_pid, nullptr, 0);
  }
  std::vector<std::string> tool_calls() {
    std::vector<std::string> calls;
    std::istringstream in(read_text(tools / "ts.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  testing_support::TempDir tools_dir;  // the stand-in programs and what they write down
  fs::path tools = tools_dir.path();
  pid_t voice_pid = 0;
  std::string old_path;
};

TEST_F(ZunVoice, JoinLeaveAndLeavingPhaseFour) {
  EXPECT_EQ(play({"send 7 utf16:Hero", "send 10 text:lobby", "send 10 text:other", "expect 11",
                  "send 1012", "send 1009", "send 12", "expect 13", "send 1020 u32:12,1,0"}),
            "0,0");
  EXPECT_TRUE(log.contains("CharName changed [Hero]"));
  // The bridge starts the tool to connect, then to disconnect (phase 4 left).
  std::vector<std::string> started;
  for (const std::string& line : log.lines()) {
    if (line.rfind("Shell execute ", 0) == 0) started.push_back(line);
  }
  EXPECT_EQ(started,
            (std::vector<std::string>{"Shell execute connect TeamSpeak://voice.game.local:lobby 0",
                                      "Shell execute disconnect 0"}));
  // Each tool runs on its own, so their lines may come in either order; wait (bounded) for both.
  wait_until([&] { return tool_calls().size() >= 2; }, 10s, 20ms);
  std::vector<std::string> calls = tool_calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"connect TeamSpeak://voice.game.local:lobby", "disconnect"}));
}

// --- Mumble: the real server and client ----------------------------------------------------------

// A private session bus, the Mumble server on 127.0.0.1 with the test's channels, and (once a test
// asks for it) the Mumble client on that bus with its first-start dialogs answered in advance:
// settings that mark the audio wizard done, a client certificate backup, and the server's
// certificate digest trusted. Every process is killed when the world goes.
class MumbleWorld {
 public:
  // The programs the world runs, looked up on PATH and in /usr/sbin (murmurd's place).
  static std::string program(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::istringstream folders(path + ":/usr/sbin");
    for (std::string folder; std::getline(folders, folder, ':');) {
      if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0)
        return folder + "/" + name;
    }
    return {};
  }
  static std::string missing_program() {
    for (const char* name : {"murmurd", "mumble", "dbus-daemon", "openssl", "sqlite3"}) {
      if (program(name).empty()) return name;
    }
    return {};
  }

  MumbleWorld() {
    const fs::path root = temp.path();
    for (const char* sub : {"home/.config/Mumble", "home/.local/share/Mumble/Mumble",
                            "home/Documents", "run", "server"})
      fs::create_directories(root / sub);
    fs::permissions(root / "run", fs::perms::owner_all);
    bus = std::make_unique<testing_support::Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address"});
    bus_address = bus->read_line(20000);
    if (bus_address.empty()) {
      fail("dbus-daemon gave no address");
      return;
    }

    // Certificates: the server's, whose SHA-1 the client trusts, and the client's own.
    const fs::path server = root / "server";
    if (!openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                  (server / "key.pem").string(), "-out", (server / "cert.pem").string(), "-subj",
                  "/CN=127.0.0.1", "-days", "30"}) ||
        !openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                  (root / "client.key").string(), "-out", (root / "client.pem").string(), "-subj",
                  "/CN=Hero", "-days", "30"}) ||
        !openssl({"pkcs12", "-export", "-inkey", (root / "client.key").string(), "-in",
                  (root / "client.pem").string(), "-out",
                  (root / "home/Documents/MumbleAutomaticCertificateBackup.p12").string(),
                  "-passout", "pass:"})) {
      fail("openssl failed");
      return;
    }
    std::string digest = testing_support::run({"openssl", "x509", "-noout", "-fingerprint", "-sha1",
                                               "-in", (server / "cert.pem").string()})
                             .out;
    digest = digest.substr(digest.find('=') + 1);
    std::erase_if(digest, [](char c) { return c == ':' || c == '\n'; });
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });

    port = free_port();
    std::ofstream(server / "murmur.ini")
        << "database=" << (server / "murmur.sqlite").string() << "\nhost=127.0.0.1\nport=" << port
        << "\nwelcometext=\nregisterName=\nbonjour=false\nlogfile="
        << (server / "murmur.log").string() << "\npidfile=" << (server / "murmur.pid").string()
        << "\nsslCert=" << (server / "cert.pem").string()
        << "\nsslKey=" << (server / "key.pem").string() << "\nmessagelimit=100\nmessageburst=100\n"
        << (getuid() == 0 ? "uname=root\n" : "");
    // The first start makes the database; the channels go in while the server is stopped.
    if (!start_server()) {
      fail("murmurd did not listen");
      return;
    }
    kill(murmur->pid(), SIGTERM);
    murmur->wait(20000);
    const auto sql = testing_support::run(
        {"sqlite3", (server / "murmur.sqlite").string(),
         "INSERT INTO channels(server_id,channel_id,parent_id,name,inheritacl) VALUES "
         "(1,1,0,'Raid "
         "1',1),(1,2,0,'Lobby',1),(1,3,0,'G\xC3\xA4ste',1),(1,4,0,'Guild',1),(1,5,4,'Raid 2',1);"});
    if (sql.exit_code != 0) {
      fail("sqlite3: " + sql.err);
      return;
    }
    if (!start_server()) {
      fail("murmurd did not listen again");
      return;
    }

    // The client's settings and its database with the server's certificate trusted.
    std::ofstream(root / "home/.config/Mumble/Mumble.conf")
        << "[General]\nlastupdate=2\n\n[ui]\ndisablepubliclist=true\nupdatecheck="
           "false\nplugincheck=false\n"
           "usage=false\naskonquit=false\n\n[tts]\nenable=false\n";
    const auto trust = testing_support::run(
        {"sqlite3", (root / "home/.local/share/Mumble/Mumble/mumble.sqlite").string(),
         "CREATE TABLE IF NOT EXISTS cert (id INTEGER PRIMARY KEY AUTOINCREMENT, hostname TEXT, "
         "port INTEGER, "
         "digest TEXT); INSERT INTO cert(hostname,port,digest) VALUES ('127.0.0.1'," +
             std::to_string(port) + ",'" + digest + "');"});
    if (trust.exit_code != 0) {
      fail("sqlite3: " + trust.err);
      return;
    }
    ready = true;
  }

  // Starts the client on the bus and waits (bounded) until it owns its name.
  bool start_client() {
    if (client) return true;
    const fs::path root = temp.path();
    const fs::path home = root / "home";
    client = std::make_unique<testing_support::Child>(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" >\"$1\" 2>&1", program("mumble"),
                                 (root / "mumble.log").string()},
        std::vector<std::string>{
            "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_RUNTIME_DIR=" + (root / "run").string(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
            "QT_QPA_PLATFORM=offscreen"},
        false);
    bool ended = false;
    const bool owned = wait_until(
        [&] {
          if (name_owned()) return true;
          ended =
              testing_support::process_gone(client->pid()) || client->wait_status(0).has_value();
          return ended;
        },
        30s, 20ms);
    if (owned && !ended) return true;
    problem = "the client did not come on the bus: " + read_text(root / "mumble.log");
    return false;
  }

  bool name_owned() {
    std::string reply;
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", "net.sourceforge.mumble.mumble"), reply) &&
           reply == "true";
  }

  // The client's getCurrentUrl ("" when it fails, e.g. while not connected).
  std::string current_url() {
    std::string reply;
    return call("net.sourceforge.mumble.mumble", "/", "net.sourceforge.mumble.Mumble",
                "getCurrentUrl", nullptr, reply)
               ? reply
               : "";
  }

  // Waits (bounded) until getCurrentUrl gives `url`; the last one seen.
  std::string wait_url(const std::string& url) {
    std::string seen;
    wait_until([&] { return (seen = current_url()) == url; }, 20s, 20ms);
    return seen;
  }

  std::string url(const std::string& user, const std::string& channel_path) const {
    return "mumble://" + user + "@127.0.0.1:" + std::to_string(port) + "/" + channel_path +
           "?version=1.2.0";
  }

  testing_support::TempDir temp;
  std::unique_ptr<testing_support::Child> bus, murmur, client;
  std::string bus_address;
  int port = 0;
  bool ready = false;
  std::string problem;

 private:
  void fail(const std::string& what) { problem = what; }

  static bool openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return testing_support::run(args).exit_code == 0;
  }

  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
  }

  bool start_server() {
    const fs::path server = temp.path() / "server";
    murmur = std::make_unique<testing_support::Child>(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" -ini \"$1\" -fg >>\"$2\" 2>&1",
                                 program("murmurd"), (server / "murmur.ini").string(),
                                 (server / "murmur.out").string()},
        std::vector<std::string>{}, false);
    bool up = false;
    wait_until(
        [&] {
          const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(static_cast<std::uint16_t>(port));
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
          close(fd);
          return up || murmur->wait_status(0).has_value();
        },
        30s, 20ms);
    return up;
  }

  bool call(const char* name, const char* path, const char* interface, const char* method,
            GVariant* args, std::string& out) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      g_clear_error(&error);
      return false;
    }
    GVariant* reply =
        g_dbus_connection_call_sync(c, name, path, interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    if (!reply) {
      g_clear_error(&error);
      return false;
    }
    GVariant* first = g_variant_n_children(reply) ? g_variant_get_child_value(reply, 0) : nullptr;
    if (first && g_variant_is_of_type(first, G_VARIANT_TYPE_STRING))
      out = g_variant_get_string(first, nullptr);
    if (first && g_variant_is_of_type(first, G_VARIANT_TYPE_BOOLEAN))
      out = g_variant_get_boolean(first) ? "true" : "false";
    if (first) g_variant_unref(first);
    g_variant_unref(reply);
    return true;
  }
};

// The bridge drives the real Mumble client on a private bus; the real server decides where the
// client lands. The bridge reads its [voice] settings from the environment the launcher sets.
class ZunMumble : public ZunGame {
 protected:
  static void SetUpTestSuite() {
    ZunGame::SetUpTestSuite();
    missing = MumbleWorld::missing_program();
    if (missing.empty()) world = new MumbleWorld;
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
    ZunGame::TearDownTestSuite();
  }

  // The bridge starts here, after the test has made the client run or not.
  void start_bridge(const char* client = nullptr) {
    saved_bus =
        std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", world->bus_address.c_str(), 1);
    setenv("LAUNCHER_VOICE_SERVER", ("127.0.0.1:" + std::to_string(world->port)).c_str(), 1);
    setenv("LAUNCHER_VOICE_LOBBY", "Lobby", 1);
    if (client)
      setenv("LAUNCHER_VOICE_CLIENT", client, 1);
    else
      unsetenv("LAUNCHER_VOICE_CLIENT");
    bridge_started = true;
    ZunGame::SetUp();
  }
  void SetUp() override {
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    ASSERT_TRUE(world->ready) << world->problem;
  }
  void TearDown() override {
    if (!bridge_started) return;
    ZunGame::TearDown();
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
    unsetenv("LAUNCHER_VOICE_SERVER");
    unsetenv("LAUNCHER_VOICE_LOBBY");
    unsetenv("LAUNCHER_VOICE_CLIENT");
  }

  // The bus without the client (an earlier test of this process may have started it).
  static void stop_client() {
    world->client.reset();
    wait_until([] { return !world->name_owned(); }, 10s, 20ms);
  }

  static inline MumbleWorld* world = nullptr;
  static inline std::string missing;
  std::string saved_bus;
  bool bridge_started = false;
};

// Processes named `comm` whose parent is this test.
std::vector<pid_t> children_named(const std::string& comm) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    if (read_text(entry.path() / "comm") != comm + "\n") continue;
    const std::string status = read_text(entry.path() / "status");
    const auto at = status.find("PPid:\t");
    if (at != std::string::npos && std::atoi(status.c_str() + at + 6) == getpid())
      found.push_back(std::atoi(entry.path().filename().c_str()));
  }
  return found;
}

// Environment variables set for a while, restored when the object goes.
class EnvironmentFor {
 public:
  explicit EnvironmentFor(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~EnvironmentFor() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ZunMumble, NoClientOnTheBusAtStartFailsEveryJoinAndStartsNothing) {
  if (voice_program_running()) GTEST_SKIP() << "a process named TeamSpeak runs";
  stop_client();
  ASSERT_FALSE(world->name_owned());
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  EXPECT_EQ(play({"send 7 utf16:Hero", "send 10 text:Raid 1", "expect 11", "send 12", "expect 13",
                  "send 1020 u32:12,1,0"}),
            "0,0");
  EXPECT_TRUE(log.contains("voice: client none (configured auto), server 127.0.0.1:" +
                           std::to_string(world->port)));
  EXPECT_FALSE(log.contains_prefix("Shell execute"));
  EXPECT_FALSE(log.contains_prefix("voice: Mumble"));
  EXPECT_FALSE(world->name_owned());
  EXPECT_TRUE(children_named("mumble").empty());
}

// Configured outright, Mumble counts as present; a join while the client is not on the bus
// starts "mumble URL", and the client it starts lands in the room.
TEST_F(ZunMumble, ConfiguredMumbleNotRunningIsStartedWithTheUrl) {
  stop_client();
  ASSERT_FALSE(world->name_owned());
  // The client the bridge starts has this process's environment: the world's folders.
  const fs::path home = world->temp.path() / "home";
  EnvironmentFor client_environment({{"HOME", home.string()},
                                     {"XDG_CONFIG_HOME", (home / ".config").string()},
                                     {"XDG_DATA_HOME", (home / ".local/share").string()},
                                     {"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_NO_FATAL_FAILURE(start_bridge("mumble"));
  EXPECT_TRUE(log.contains("voice: client mumble (configured mumble), server 127.0.0.1:" +
                           std::to_string(world->port)));
  EXPECT_EQ(play({"send 7 utf16:Hero", "send 10 text:Raid 1", "send 1020 u32:12,1,0"}), "0,0");
  EXPECT_TRUE(log.contains("Shell execute mumble " + world->url("Hero", "Raid%201") + " 0"));
  EXPECT_EQ(world->wait_url(world->url("Hero", "Raid%201")), world->url("Hero", "Raid%201"));
  const std::vector<pid_t> started = children_named("mumble");
  EXPECT_EQ(started.size(), 1u);
  for (pid_t pid : started) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

TEST_F(ZunMumble, JoinMovesTheClientAndLeaveMovesItToTheLobby) {
  ASSERT_TRUE(world->start_client()) << world->problem;
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  EXPECT_TRUE(log.contains_prefix("voice: client mumble (configured auto)"));
  const fs::path gate = dir / "gate";
  // The game's steps wait at each gate until the test has seen where the client is.
  auto game = std::async(std::launch::async, [&] {
    return play({"send 7 utf16:Hero", "send 10 text:Raid 1",
                 "wait_file " + (gate / "1").string() + " 60000",
                 // A second join before a leave fails and leaves the client where it is.
                 "send 10 text:Lobby", "expect 11", "send 12",
                 "wait_file " + (gate / "2").string() + " 60000",
                 // Mumble reads a "/" as a channel path even escaped: such a room moves nothing.
                 "send 10 text:Guild/Raid 2", "send 12",
                 "wait_file " + (gate / "2b").string() + " 60000",
                 // Connected already, the client keeps its name when the character's changes
                 // (another name in the URL would make it reconnect under that name).
                 "send 7 utf16:Villain", "send 10 text:G\xC3\xA4ste", "send 1012",
                 "wait_file " + (gate / "3").string() + " 60000",
                 // Leaving phase 4 leaves the room; a second leave fails.
                 "send 1009", "send 12", "expect 13", "send 1020 u32:12,1,0"});
  });
  fs::create_directories(gate);
  // Not connected yet, the client joins under the character name.
  EXPECT_EQ(world->wait_url(world->url("Hero", "Raid%201")), world->url("Hero", "Raid%201"));
  std::ofstream(gate / "1").close();
  EXPECT_EQ(world->wait_url(world->url("Hero", "Lobby")), world->url("Hero", "Lobby"));
  std::ofstream(gate / "2").close();
  ASSERT_TRUE(
      log.wait_for("voice: Mumble does not join a room whose name has \"/\": Guild/Raid 2"));
  EXPECT_EQ(world->wait_url(world->url("Hero", "Lobby")), world->url("Hero", "Lobby"));
  std::ofstream(gate / "2b").close();
  EXPECT_EQ(world->wait_url(world->url("Hero", "G%C3%A4ste")), world->url("Hero", "G%C3%A4ste"));
  std::ofstream(gate / "3").close();
  EXPECT_EQ(game.get(), "0,0");
  EXPECT_EQ(world->wait_url(world->url("Hero", "Lobby")), world->url("Hero", "Lobby"));
  std::vector<std::string> calls;
  for (const std::string& line : log.lines()) {
    if (line.rfind("voice: Mumble", 0) == 0) calls.push_back(line);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "voice: Mumble openUrl " + world->url("Hero", "Raid%201"),
                       "voice: Mumble openUrl " + world->url("Hero", "Lobby"),
                       "voice: Mumble does not join a room whose name has \"/\": Guild/Raid 2",
                       "voice: Mumble openUrl " + world->url("Hero", "Lobby"),
                       "voice: Mumble openUrl " + world->url("Hero", "G%C3%A4ste"),
                       "voice: Mumble openUrl " + world->url("Hero", "Lobby"),
                   }));
  EXPECT_TRUE(log.contains("GL_JOIN_ROOM"));
  EXPECT_FALSE(log.contains_prefix("Shell execute"));
}

// --- peers that misbehave on the game socket -------------------------------------------------

// A connection of this process to the bridge's socket, non-blocking; -1 on failure.
int connect_to(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

std::string frame_header(std::uint32_t kind, std::uint32_t seq, std::uint32_t id,
                         std::uint32_t size) {
  std::string h;
  for (std::uint32_t v : {kind, seq, id, size}) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return h;
}

// Sends all of `bytes` unless the bridge closes the connection first (false) or 30 s pass.
bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  const auto end = std::chrono::steady_clock::now() + testing_support::scaled(30s);
  while (done < bytes.size() && std::chrono::steady_clock::now() < end) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return done == bytes.size();
}

// Whether the bridge has closed the connection: reads (and drops) what it sent, up to its end.
bool closed_by_bridge(int fd, int timeout_ms) {
  char buffer[65536];
  const auto end = std::chrono::steady_clock::now() +
                   testing_support::scaled(std::chrono::milliseconds(timeout_ms));
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0) continue;
    if (errno != EAGAIN && errno != EINTR) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

// A process of the same user that sends 200,000 messages and never reads their results: the
// bridge queues the results, closes the connection once the queue passes its limit, and goes on
// serving the page and the game.
TEST_F(ZunGame, PeerThatNeverReadsIsClosedAndTheBridgeGoesOn) {
  const int fd = connect_to(bridge_socket());
  ASSERT_GE(fd, 0);
  std::string burst;
  for (std::uint32_t seq = 1; seq <= 200000; ++seq) burst += frame_header(1, seq, 1026, 0);
  send_all(fd, burst);
  EXPECT_TRUE(closed_by_bridge(fd, 15000));
  close(fd);
  EXPECT_TRUE(log.wait_for("game connection of pid " + std::to_string(getpid()) +
                           " does not read; closed"));
  library().command("login|player8");
  EXPECT_TRUE(page.wait_for("l2w_getExeInfo", 2));
  EXPECT_EQ(play({"send 1", "expect 2", "send 1020 u32:12,1,3"}), "3,0");
}

// 300 connections: the oldest beyond the cap are closed. Three of the rest send parts of large
// frames together past the cap on buffered bytes: one of them at least is closed before it is
// through. Login and a whole game still work.
TEST_F(ZunGame, ManyConnectionsAndLargeBuffersAreCapped) {
  const std::string path = bridge_socket();
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    const int fd = connect_to(path);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  std::size_t closed = 0;
  wait_until(
      [&] {
        closed = 0;
        for (int fd : fds) closed += closed_by_bridge(fd, 0);
        return closed >= 236;
      },
      15s, 50ms);
  EXPECT_GE(closed, 236u);  // 300 - 64 at least
  EXPECT_TRUE(log.contains_prefix("too many game connections; closed the oldest, of pid "));

  const std::size_t part = 30u << 20;
  const std::string chunk(1u << 20, 'x');
  const std::vector<int> senders(fds.end() - 3, fds.end());
  std::vector<std::size_t> sent(3, 0);
  std::vector<bool> open(3, true);
  for (int i = 0; i < 3; ++i) open[i] = send_all(senders[i], frame_header(1, 1, 1026, 64u << 20));
  for (std::size_t round = 0; round < part / chunk.size(); ++round) {
    for (int i = 0; i < 3; ++i) {
      if (!open[i]) continue;
      open[i] = send_all(senders[i], chunk);
      if (open[i]) sent[i] += chunk.size();
    }
  }
  EXPECT_FALSE(open[0] && open[1] && open[2]) << "90 MiB buffered in all";
  EXPECT_TRUE(log.wait_for("game connections buffer too much; closed the connection of pid " +
                           std::to_string(getpid())));
  for (int fd : fds) close(fd);

  library().command("login|player9");
  EXPECT_TRUE(page.wait_for("l2w_getExeInfo", 2));
  EXPECT_EQ(play({"send 1", "expect 2", "send 1020 u32:12,1,5"}), "5,0");
}

// CPU time of this process, in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors, a waiting connection cannot be accepted: the bridge pauses accepting
// instead of retrying at once, so the process stays idle, and login and execute still reach
// the page. Once descriptors are back, the game connects and plays.
TEST_F(ZunGame, DescriptorShortageNeitherSpinsNorStopsThePage) {
  std::ofstream(dir / "script.txt") << "send 1\nexpect 2\nsend 1020 u32:12,1,7\n";
  // The log is read through a descriptor opened now: none is free later.
  const int log_fd = open("/proc/self/fd/2", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(log_fd, 0);
  const auto logged = [&](const std::string& line) {
    return wait_until(
        [&] {
          std::string text(1 << 20, '\0');
          const ssize_t n = pread(log_fd, text.data(), text.size(), 0);
          text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
          return text.find("zun: " + line + "\n") != std::string::npos;
        },
        15s, 20ms);
  };
  {
    // One connection served while descriptors are plenty: the sanitizers' first checks of the
    // accept path need a pipe, which a process without descriptors cannot make.
    const int fd = connect_to(bridge_socket());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, frame_header(1, 1, 1026, 0)));
    std::string result;
    wait_until(
        [&] {
          char buffer[64];
          const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n > 0) result.append(buffer, static_cast<std::size_t>(n));
          return result.size() >= 20;
        },
        15s);
    EXPECT_EQ(result.size(), 20u);
    close(fd);
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  const auto fill = [&] {
    for (;;) {
      const int fd = fcntl(2, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
  };
  const auto release = [&] {
    for (int fd : fillers) close(fd);
    fillers.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
  };
  fill();
  ASSERT_FALSE(fillers.empty());
  close(fillers.back());  // one descriptor for the connection of this test
  fillers.pop_back();
  const int waiting = connect_to(bridge_socket());
  fill();
  if (waiting < 0) release();
  ASSERT_GE(waiting, 0);

  EXPECT_TRUE(logged("cannot accept a game connection: Too many open files; trying every 250 ms"));
  const double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu_used = cpu_seconds() - cpu_before;
  EXPECT_LT(cpu_used, 0.2) << "the process was busy while descriptors were short";  // idle: ~0

  library().command("login|player10");
  const bool login = page.wait_for("l2w_getExeInfo", 2);
  library().command("execute|en");
  const bool execute = page.wait_for("l2w_getServerList");
  release();
  EXPECT_TRUE(login);
  EXPECT_TRUE(execute);
  ASSERT_TRUE(page.wait_for("l2w_gameEnd", 1, 30000));
  const auto end = page.questions("l2w_gameEnd").back();
  EXPECT_EQ(end.args, (std::vector<std::string>{"7", "0"}));
  EXPECT_TRUE(log.contains("accepting game connections again"));
  close(waiting);
  close(log_fd);
}

// A list of 20,000 servers makes a reply of more than 1 MiB. The game sends its next message
// while the reply still waits in the queue: the result for it joins the queue, and the game's
// connection stays open.
TEST_F(ZunGame, LargeReplyStillQueuedKeepsTheGameConnected) {
  std::string list = "<list>";
  for (int i = 0; i < 20000; ++i) {
    list += "<server><id>" + std::to_string(10000 + i) + "</id><name raw_name=\"server" +
            std::to_string(i) + "\">Server number " + std::to_string(i) +
            "</name><ip>10.0.0.1</ip><port>7000</port>"
            "<permission_mask>0</permission_mask><popup>Welcome to this server</popup></server>";
  }
  std::ofstream(dir / "large.xml") << list << "</list>";
  zun_test::HttpServer large(dir.string());
  page.answer("l2w_getServerList", large.url("/large.xml"));
  EXPECT_EQ(play({"send 5 u32:0", "send 1026 u32:1", "expect 6", "send 1020 u32:12,1,9"}), "9,0");
  const auto replies = received(events(), 6);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_GT(replies[0].size(), std::size_t{1} << 20);
  proto_ServerList::ServerList message;
  EXPECT_TRUE(message.ParsePartialFromString(replies[0]));
  EXPECT_EQ(message.servers_size(), 20000);
  EXPECT_FALSE(log.contains_prefix("game connection of pid "));
}

// game-sim's own UTF-16 -> UTF-8 (its "utf16" field) on texts the library never sends, lone
// surrogates among them: the test stands in for the library on a socket of its own.
TEST(GameSim, DecodesTextsByTheOneRule) {
  const testing_support::TempDir temp(fs::path("/tmp"));
  const fs::path dir = temp.path();
  const std::string path = (dir / "window").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  const auto& rows = utf_test::from_utf16_cases();
  constexpr std::uint32_t kText = 900, kDone = 999;
  std::string window = "LAUNCHER_WINDOW=" + path;
  std::string out = (dir / "out.jsonl").string();
  std::vector<std::string> argv = {LAUNCHER_BIN_DIR "/game-sim", "--out", out, "--step",
                                   "expect 999"};
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back(window);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()), 0);

  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  const int game = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(game, 0);
  const auto u32 = [](std::uint32_t v) {
    std::string s;
    for (int k = 0; k < 4; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
    return s;
  };
  const auto send_and_wait = [&](std::uint32_t seq, std::uint32_t id, const std::string& payload) {
    const std::string frame =
        u32(1) + u32(seq) + u32(id) + u32(static_cast<std::uint32_t>(payload.size())) + payload;
    if (::send(game, frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size()))
      return false;
    char result[20];  // header and the 4-byte window result
    std::size_t got = 0;
    while (got < sizeof result) {
      pollfd r{game, POLLIN, 0};
      if (::poll(&r, 1, 30000) != 1) return false;
      const ssize_t n = ::recv(game, result + got, sizeof result - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::string payload;
    for (char16_t u : rows[k].utf16) {
      payload += static_cast<char>(u & 0xFF);
      payload += static_cast<char>(u >> 8);
    }
    ASSERT_TRUE(send_and_wait(static_cast<std::uint32_t>(k + 1), kText, payload)) << rows[k].label;
  }
  ASSERT_TRUE(send_and_wait(static_cast<std::uint32_t>(rows.size() + 1), kDone, ""));
  int status = -1;
  waitpid(pid, &status, 0);  // the script ends after "expect 999"
  ::close(game);
  ::close(listener);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<std::string> texts;  // game-sim's lines of the text messages
  std::ifstream lines(out, std::ios::binary);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"event\":\"recv\",\"id\":" + std::to_string(kText) + ",") !=
        std::string::npos) {
      texts.push_back(line);
    }
  }
  ASSERT_EQ(texts.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(rows[k].label);
    EXPECT_NE(texts[k].find("\"utf16\":\"" + rows[k].utf8 + "\""), std::string::npos) << texts[k];
  }
}

}  // namespace
