// The voice settings and the URLs and arguments the bridge hands to the voice programs: every
// outside text escaped, never spliced raw.
#include "common/utf.hpp"
#include "zun/game_voice.hpp"
#include "zun/log_lines.hpp"
#include "zun/text.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using zun::VoiceClient;
using zun::VoiceSettings;

// Builds settings from a server text alone, with the client, lobby and API key left empty; the
// result may be refused, as "a/b" is in the rooms test below.
VoiceSettings server(const std::string& host_port) {
  return zun::parse_voice_settings("", host_port, "", "");
}

// Each case puts one room and user through all three outputs. Mumble carries the user before "@"
// and the room as the path. TeamSpeak carries them as the channel and nickname query values. The
// tool gets the room unescaped, as its own argument.
TEST(VoiceUrls, RoomsAndNamesAreEscapedAsOneSegment) {
  // A lone surrogate from the game becomes U+FFFD before it gets here (from_utf16le); raw bytes
  // that are not UTF-8 are replaced the same way by the escaping itself.
  const std::string lone_surrogate = utf::from_utf16le(std::string("H\0\x00\xD8i\0", 6));
  // One row: the room and user in, and the expected Mumble URL, TeamSpeak URL and tool argument
  // out.
  struct Case {
    std::string room;
    std::string user;
    std::string mumble;
    std::string teamspeak;
    std::string tool;
  };
  // In "a\xFF\xC0\xAF" "b" each of the three bytes that cannot start or continue a character
  // becomes its own U+FFFD. That gives three "%EF%BF%BD" in the URLs and three raw replacement
  // characters in the tool argument.
  const Case cases[] = {
      {"Raid 1", "Hero", "mumble://Hero@127.0.0.1:64000/Raid%201?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=Raid%201&nickname=Hero",
       "TeamSpeak://127.0.0.1:Raid 1"},
      {"Guild/Raid 2", "a/b", "mumble://a%2Fb@127.0.0.1:64000/Guild%2FRaid%202?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=Guild%2FRaid%202&nickname=a%2Fb",
       "TeamSpeak://127.0.0.1:Guild/Raid 2"},
      {"who?#x", "x@y:z", "mumble://x%40y%3Az@127.0.0.1:64000/who%3F%23x?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=who%3F%23x&nickname=x%40y%3Az",
       "TeamSpeak://127.0.0.1:who?#x"},
      {"100% & more=1", "p", "mumble://p@127.0.0.1:64000/100%25%20%26%20more%3D1?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=100%25%20%26%20more%3D1&nickname=p",
       "TeamSpeak://127.0.0.1:100% & more=1"},
      {"\"a\" 'b' `c`", "p", "mumble://p@127.0.0.1:64000/%22a%22%20%27b%27%20%60c%60?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=%22a%22%20%27b%27%20%60c%60&nickname=p",
       "TeamSpeak://127.0.0.1:\"a\" 'b' `c`"},
      {"G\xC3\xA4ste \xE6\x97\xA5", "\xC3\x9C",
       "mumble://%C3%9C@127.0.0.1:64000/G%C3%A4ste%20%E6%97%A5?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=G%C3%A4ste%20%E6%97%A5&nickname=%C3%9C",
       "TeamSpeak://127.0.0.1:G\xC3\xA4ste \xE6\x97\xA5"},
      {"a\xFF\xC0\xAF"
       "b",
       lone_surrogate,
       "mumble://H%EF%BF%BDi@127.0.0.1:64000/a%EF%BF%BD%EF%BF%BD%EF%BF%BDb?version=1.2.0",
       "ts3server://"
       "127.0.0.1?port=64000&channel=a%EF%BF%BD%EF%BF%BD%EF%BF%BDb&nickname=H%EF%BF%BDi",
       "TeamSpeak://127.0.0.1:a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"line\nbreak\ttab", "p", "mumble://p@127.0.0.1:64000/line%0Abreak%09tab?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=line%0Abreak%09tab&nickname=p",
       "TeamSpeak://127.0.0.1:line\nbreak\ttab"},
      // The empty room is the root channel; an empty user is left out.
      {"", "", "mumble://127.0.0.1:64000/?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=", "TeamSpeak://127.0.0.1:"},
      {"-._~Az09", "p", "mumble://p@127.0.0.1:64000/-._~Az09?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=-._~Az09&nickname=p",
       "TeamSpeak://127.0.0.1:-._~Az09"},
  };
  // The port 64000 shows up as ":64000" in the Mumble authority and as "port=64000" for TeamSpeak.
  // The tool argument carries only the host.
  const VoiceSettings settings = server("127.0.0.1:64000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    // The argument orders differ: mumble_url takes the user before the room, teamspeak_url the
    // room before the user.
    EXPECT_EQ(zun::mumble_url(settings, c.user, c.room), c.mumble);
    EXPECT_EQ(zun::teamspeak_url(settings, c.room, c.user), c.teamspeak);
    // The tool gets the room as one argument of its own (no shell), as it always did.
    EXPECT_EQ(zun::tool_connect_parameters(settings, c.room),
              (std::vector<std::string>{"connect", c.tool}));
  }
}

TEST(VoiceUrls, ServersAndDefaults) {
  // An empty server falls back to voice.game.local with no port, so the Mumble authority has no
  // ":port".
  EXPECT_EQ(zun::mumble_url(server(""), "p", "R"), "mumble://p@voice.game.local/R?version=1.2.0");
  // The host comes out lower-cased. With no port and an empty user, both "port=" and "nickname="
  // are left out.
  EXPECT_EQ(zun::teamspeak_url(server("Voice.Example.COM"), "R", ""),
            "ts3server://voice.example.com?channel=R");
  // An IPv6 literal keeps its brackets in the authority, with or without a port.
  EXPECT_EQ(zun::mumble_url(server("[::1]:5000"), "p", "R"),
            "mumble://p@[::1]:5000/R?version=1.2.0");
  EXPECT_EQ(zun::teamspeak_url(server("[::1]"), "R", "p"),
            "ts3server://[::1]?channel=R&nickname=p");
}

// Client names are trimmed and matched without regard to case. A server without a port yields port
// 0.
TEST(VoiceSettings, ParsedOrRefused) {
  struct Case {
    std::string client, server;
    bool valid;
    VoiceClient expected;
    std::string host;
    unsigned port;
  };
  // Of the TeamSpeak spellings, only "teamspeak3" is accepted; "teamspeak" alone is refused even
  // though the server is empty.
  const Case cases[] = {
      {"", "", true, VoiceClient::automatic, "voice.game.local", 0},
      {" Mumble ", "voice.example.com:64738", true, VoiceClient::mumble, "voice.example.com",
       64738},
      {"TEAMSPEAK3", "10.0.0.1", true, VoiceClient::teamspeak3, "10.0.0.1", 0},
      {"tool", "", true, VoiceClient::tool, "voice.game.local", 0},
      {"none", "", true, VoiceClient::none, "voice.game.local", 0},
      {"auto", "[fe80::1]:9987", true, VoiceClient::automatic, "[fe80::1]", 9987},
      {"teamspeak", "", false, VoiceClient::automatic, "voice.game.local", 0},
      // Servers that would change the URL's meaning or are not a host and port.
      {"", "evil.example/x", false, VoiceClient::automatic, "", 0},
      {"", "user@host", false, VoiceClient::automatic, "", 0},
      {"", "host:", false, VoiceClient::automatic, "", 0},
      {"", "host:0", false, VoiceClient::automatic, "", 0},
      {"", "host:65536", false, VoiceClient::automatic, "", 0},
      {"", "host:12ab", false, VoiceClient::automatic, "", 0},
      {"", "host?x=1", false, VoiceClient::automatic, "", 0},
      {"", "-host", false, VoiceClient::automatic, "", 0},
      {"", "[::1", false, VoiceClient::automatic, "", 0},
      {"", "[::1]x", false, VoiceClient::automatic, "", 0},
      {"", "[x]:1", false, VoiceClient::automatic, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + " | " + c.server);
    const VoiceSettings s = zun::parse_voice_settings(c.client, c.server, "", "");
    EXPECT_EQ(s.valid, c.valid);
    // A refused setting must say why; its other fields are not checked.
    if (!c.valid) {
      EXPECT_FALSE(s.problem.empty());
      continue;
    }
    EXPECT_EQ(s.client, c.expected);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
  }
  // An API key that could carry a second ClientQuery command is not used; a normal one is kept.
  EXPECT_EQ(zun::parse_voice_settings("", "", "", "ABCD-1234-efgh").teamspeak_apikey,
            "ABCD-1234-efgh");
  // The newline would end the "auth" line and start a second command, so the whole key is dropped.
  const VoiceSettings injected = zun::parse_voice_settings("", "", "", "KEY\nclientkick");
  EXPECT_TRUE(injected.teamspeak_apikey.empty());
  // The problem text must not repeat the key it refused.
  EXPECT_EQ(injected.problem.find("KEY"), std::string::npos);
  // The lobby is trimmed, and its byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(zun::parse_voice_settings("", "", " Lobby \xFF", "").lobby, "Lobby \xEF\xBF\xBD");
}

TEST(VoiceUrls, UserNameFallsBackToTheLoginName) {
  EXPECT_EQ(zun::voice_user_name("Hero"), "Hero");
  // With no game name, the expectation is the passwd login name of the current user, or "player"
  // when no entry or name exists.
  const passwd* entry = getpwuid(getuid());
  EXPECT_EQ(zun::voice_user_name(""),
            entry && entry->pw_name ? std::string(entry->pw_name) : "player");
}

// Configured "none", or a server that cannot be used, is no voice program: every join and leave
// fails and nothing is started.
TEST(VoiceRooms, NoneAndBadSettingsRefuseEveryJoin) {
  // An explicit "none" and a Mumble setting with an unusable server both end up as client none.
  for (const VoiceSettings& settings : {zun::parse_voice_settings("none", "", "", ""),
                                        zun::parse_voice_settings("mumble", "a/b", "", "")}) {
    zun::DummyTalk talk(settings);
    EXPECT_EQ(talk.client(), VoiceClient::none);
    EXPECT_FALSE(talk.JoinRoom("Raid 1", "Hero"));
    EXPECT_FALSE(talk.LeaveRoom());
  }
}

// TeamSpeak 3 is not packaged for Debian: its URL handler is a stand-in xdg-open on PATH that
// writes down its arguments and whether it sees the API key, and its ClientQuery a stand-in
// on 127.0.0.1:25639 that speaks the plugin's greeting and answers.
class ClientQueryStandIn {
 public:
  // Takes the fixed ClientQuery port on loopback. SO_REUSEADDR lets a rerun bind while an earlier
  // socket lingers. If bind or listen fails, listener_ becomes -1, no thread starts and the test
  // skips.
  ClientQueryStandIn() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(25639);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0) {
      close(listener_);
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before closing so the serving thread never polls a closed listener. The join can take up
  // to the 20-second poll limits when no client comes.
  ~ClientQueryStandIn() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  bool listening() const { return listener_ >= 0; }
  // The lines the client sent, once its connection has ended.
  std::vector<std::string> received() {
    // Joining first means serve() has finished writing lines_, so reading it needs no lock.
    if (thread_.joinable()) thread_.join();
    return lines_;
  }

 private:
  // Serves exactly one connection. It waits up to 20 s for it, sends the three-line greeting with
  // "\n\r" endings, then records every line and answers each with "error id=0 msg=ok". It stops
  // after 20 s of silence, on close or on a receive error.
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::string greeting =
        "TS3 Client\n\rWelcome to the ClientQuery interface.\n\rselected schandlerid=1\n\r";
    send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    std::string buffer;
    char chunk[512];
    for (;;) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 20000) <= 0) break;
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // One chunk may hold several lines or end mid-line. Complete lines are taken off the front,
      // and a partial tail waits in buffer for the next recv.
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        lines_.push_back(line);
        const std::string answer = "error id=0 msg=ok\n\r";
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    close(fd);
  }

  // Is -1 when binding failed; listening() reports this.
  int listener_ = -1;
  std::thread thread_;
  std::vector<std::string> lines_;
};

TEST(VoiceRooms, TeamSpeakJoinOpensTheUrlAndLeaveDisconnectsThroughClientQuery) {
  testing_support::TempDir tools;
  std::ofstream(tools / "xdg-open")
      << "#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"${LAUNCHER_VOICE_TEAMSPEAK_APIKEY:-no key}\" >> "
      << (tools / "calls").string() << "\n";
  // owner_all includes execute, which the bridge needs to run the script.
  std::filesystem::permissions(tools / "xdg-open", std::filesystem::perms::owner_all);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (tools.path().string() + ":" + saved_path).c_str(), 1);
  // The key is in the test's own environment. The expected "no key" therefore shows that the
  // launched program does not get it.
  setenv("LAUNCHER_VOICE_TEAMSPEAK_APIKEY", "SECRET-KEY-1", 1);
  ClientQueryStandIn query;
  // GTEST_SKIP returns from the test, so PATH and the key are restored first.
  if (!query.listening()) {
    setenv("PATH", saved_path.c_str(), 1);
    unsetenv("LAUNCHER_VOICE_TEAMSPEAK_APIKEY");
    GTEST_SKIP() << "127.0.0.1:25639 is taken (a TeamSpeak 3 client runs?)";
  }
  zun_test::LogLines log;
  {
    // The inner scope ends the DummyTalk before the ClientQuery lines are read, and received()
    // then waits for that connection to close.
    zun::DummyTalk talk(
        zun::parse_voice_settings("teamspeak3", "ts.example.com:9987", "", "SECRET-KEY-1"));
    EXPECT_EQ(talk.client(), VoiceClient::teamspeak3);
    // A second join while in a room fails, and so does a second leave.
    EXPECT_TRUE(talk.JoinRoom("Raid 1 & \"co\"", "Hero"));
    EXPECT_FALSE(talk.JoinRoom("Other", "Hero"));
    EXPECT_TRUE(talk.LeaveRoom());
    EXPECT_FALSE(talk.LeaveRoom());
    const std::string url =
        "ts3server://ts.example.com?port=9987&channel=Raid%201%20%26%20%22co%22&nickname=Hero";
    std::string calls;
    // xdg-open runs as a separate process, so the file is polled every 20 ms for up to 10 s until
    // a complete line appears.
    testing_support::wait_until(
        [&] {
          std::ifstream in(tools / "calls");
          calls.assign(std::istreambuf_iterator<char>(in), {});
          return calls.find('\n') != std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    // One argument, and the API key stays with the bridge.
    EXPECT_EQ(calls, url + "|no key\n");
    EXPECT_TRUE(log.contains("Shell execute xdg-open " + url + " 0"));
  }
  EXPECT_EQ(query.received(),
            (std::vector<std::string>{"auth apikey=SECRET-KEY-1", "disconnect", "quit"}));
  EXPECT_TRUE(log.contains("voice: TeamSpeak 3 ClientQuery disconnect"));
  // No log line may contain any part of the key.
  for (const std::string& line : log.lines())
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  setenv("PATH", saved_path.c_str(), 1);
  unsetenv("LAUNCHER_VOICE_TEAMSPEAK_APIKEY");
}

}  // namespace
