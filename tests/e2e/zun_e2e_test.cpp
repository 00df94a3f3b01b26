// The bridge library in the real launcher: the page drives it with launcher.zun_command and answers
// its l2w_ questions, the server list comes from a loopback HTTP server, and the game is a copy
// of game-sim placed where the page says the game is, talking to the library over
// LAUNCHER_WINDOW. The page checks what it is asked and told; the test checks what the game got.
#include "e2e/http_server.hpp"
#include "e2e/launcher_run.hpp"
#include "e2e/page_report.hpp"
#include "testing/game_sim_events.hpp"

#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/wait.h>

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::read_game_sim_events;
using testing_support::received;
constexpr auto kMaxWait = 60s;  // a safety bound for a loaded machine, not a timing goal

const fs::path kPages = fs::path(LAUNCHER_SOURCE_DIR) / "tests/e2e/pages";
const fs::path kServerLists = fs::path(LAUNCHER_SOURCE_DIR) / "tests/zun/data";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string query_value(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// UTF-16LE bytes of UTF-8 text (characters of the basic plane only).
std::string u16(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned cp = c;
    int n = 1;
    if (c >= 0xE0) {
      cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
      n = 3;
    } else if (c >= 0xC0) {
      cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
      n = 2;
    }
    out += static_cast<char>(cp & 0xFF);
    out += static_cast<char>(cp >> 8);
    i += n;
  }
  return out;
}

std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Sets environment entries for the launcher (and so the game) started within its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> entries) {
    for (const auto& [name, value] : entries) {
      ::setenv(name, value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~ScopedEnv() {
    for (const char* name : names_) ::unsetenv(name);
  }

 private:
  std::vector<const char*> names_;
};

class ZunE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    // The library beside the launcher, so that the game root is this run's folder.
    std::error_code ec;
    fs::create_hard_link(fs::path(LAUNCHER_BIN_DIR) / "libzun.so", run.bin() / "libzun.so", ec);
    if (ec) fs::copy_file(fs::path(LAUNCHER_BIN_DIR) / "libzun.so", run.bin() / "libzun.so");
  }

  // Every line of the page's report "ok ..."; returns how many.
  std::size_t passed_checks(const std::string& name) {
    const auto body = page_server.wait_report(name, kMaxWait);
    if (!body) {
      ADD_FAILURE() << "no report " << name;
      return 0;
    }
    return passed_lines(name, *body);
  }

  std::string page(const std::string& query) const {
    return "--url=" + page_server.url("/zun_game.html?" + query);
  }
  fs::path root() const { return run.bin().parent_path(); }

  HttpServer page_server{kPages};
  HttpServer list_server{kServerLists};
  LauncherRun run;
};

TEST_F(ZunE2e, LoginAndExecuteFollowTheGameToItsEnd) {
  const fs::path game = root() / "game folder";
  fs::create_directories(game / "Binaries");
  fs::copy_file(fs::path(LAUNCHER_BIN_DIR) / "game-sim", game / "Binaries" / "VAEL.exe");
  std::ofstream(root() / "script.txt")
      << "send 1\nexpect 2\n"
         "send 3\nexpect 4\nsend 3\nexpect 4\n"
         "send 5 u32:0\nexpect 6\n"
         "send 1001\nsend 1002\nsend 1004\nsend 1009\nsend 1012\n"
         "send 25 u32:9\n"
         "send 26 u32utf16:7,say \"hi\" \\ \xC3\xBC </script>\nexpect 27\n"
         "send 1020 u32:12,1,0xC0000005\n"
         "exit 0\n";
  const ScopedEnv env{{"GAME_SIM_SCRIPT", (root() / "script.txt").string()},
                      {"GAME_SIM_OUT", (root() / "game.jsonl").string()}};
  const std::string user = "spieler-\xC3\xA4", ticket =
                                                   "t\xC3\xAF"
                                                   "cket-1";
  run.start({page("run=game&exe=" + query_value(game.string()) +
                  "&sls=" + query_value(list_server.url("/valid.xml")) +
                  "&user=" + query_value(user) + "&lang=en&otp=" + query_value(ticket))});
  EXPECT_GE(passed_checks("zun_game"), 6u);

  const auto lines = read_game_sim_events(root() / "game.jsonl");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].event, "start");
  EXPECT_NE(lines[0].line.find("\"args\":[\"-LANGUAGEEXT=en\"]"), std::string::npos)
      << lines[0].line;
  EXPECT_NE(lines[0].line.find("\"cwd\":\"" + fs::canonical(root()).string() + "\""),
            std::string::npos)
      << lines[0].line;
  EXPECT_EQ(received(lines, 2), std::vector<std::string>{u16(user)});
  // The second ticket request got null from the page: the game keeps the first ticket.
  EXPECT_EQ(received(lines, 4), (std::vector<std::string>{ticket, ticket}));
  const auto lists = received(lines, 6);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_NE(lists[0].find(u16("Alpha (3)")), std::string::npos);  // names carry the character count
  // The game's text came back through a string literal into the page and out again unchanged.
  EXPECT_EQ(received(lines, 27),
            std::vector<std::string>{u32(7) + u16("web:7:say \"hi\" \\ \xC3\xBC </script>|") +
                                     std::string(2, '\0')});
  for (const auto& l : lines) EXPECT_NE(l.event, "timeout") << l.line;
  EXPECT_NE(lines.back().line.find("\"event\":\"exit\",\"code\":0"), std::string::npos)
      << lines.back().line;
}

TEST_F(ZunE2e, FailedLaunchesReachThePage) {
  const fs::path game = root() / "game";
  fs::create_directories(game);
  run.start(
      {page("run=failures&exe=" + query_value(game.string() + "|" + (game / "missing").string()) +
            "&sls=" + query_value(list_server.url("/valid.xml")) +
            "&sls404=" + query_value(list_server.url("/missing.xml")) + "&refused=" +
            query_value("http://127.0.0.1:" + std::to_string(unused_port()) + "/list.xml") +
            "&user=player7")});
  EXPECT_GE(passed_checks("zun_failures"), 17u);
}

TEST_F(ZunE2e, WithoutLoginTheGameIsWhereTheInstallationKeepsIt) {
  fs::create_directories(root() / "Binaries");
  fs::copy_file(fs::path(LAUNCHER_BIN_DIR) / "game-sim", root() / "Binaries" / "VAEL.exe");
  std::ofstream(root() / "script.txt") << "send 1\nexpect 2\nsend 1020 u32:12,1,3\n";
  const ScopedEnv env{{"GAME_SIM_SCRIPT", (root() / "script.txt").string()},
                      {"GAME_SIM_OUT", (root() / "game.jsonl").string()}};
  run.start({page("run=default&sls=" + query_value(list_server.url("/valid.xml")))});
  EXPECT_GE(passed_checks("zun_default"), 5u);
  const auto lines = read_game_sim_events(root() / "game.jsonl");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].line.find("\"args\":[\"-LANGUAGEEXT=de\"]"), std::string::npos)
      << lines[0].line;
  EXPECT_EQ(received(lines, 2), std::vector<std::string>{""});  // no user id
}

// The launcher closes while the library waits for the page and a game is connected: the open
// question gets the empty answer, the launcher ends by itself and the game sees its connection
// close.
TEST_F(ZunE2e, ClosingThePageWhileTheLibraryWaitsForIt) {
  const fs::path game = root() / "game";
  fs::create_directories(game / "Binaries");
  fs::copy_file(fs::path(LAUNCHER_BIN_DIR) / "game-sim", game / "Binaries" / "VAEL.exe");
  std::ofstream(root() / "script.txt") << "send 3\nserve_until_closed 30000\n";
  const ScopedEnv env{{"GAME_SIM_SCRIPT", (root() / "script.txt").string()},
                      {"GAME_SIM_OUT", (root() / "game.jsonl").string()}};
  // A relative game folder is taken from the game root (the folder above the launcher's bin/).
  run.start({page(std::string("run=close&exe=game") +
                  "&sls=" + query_value(list_server.url("/valid.xml")) + "&user=player7")});
  EXPECT_GE(passed_checks("zun_close"), 7u);
  const int status = run.wait_exit(kMaxWait);
  ASSERT_NE(status, -1) << "the launcher did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const auto game_ended = [&] {
    return read_file(root() / "game.jsonl").find("\"event\":\"exit\"") != std::string::npos;
  };
  testing_support::wait_until(game_ended, 30s);
  const auto lines = read_game_sim_events(root() / "game.jsonl");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(received(lines, 4), std::vector<std::string>{""});  // no ticket: the empty one
  EXPECT_EQ(lines[lines.size() - 2].event, "closed") << lines[lines.size() - 2].line;
  EXPECT_NE(lines.back().line.find("\"event\":\"exit\",\"code\":4"), std::string::npos)
      << lines.back().line;
}

}  // namespace
}  // namespace e2e
