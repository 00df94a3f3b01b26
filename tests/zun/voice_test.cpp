// The voice settings and the URLs and arguments the bridge hands to the voice programs: every
// outside text escaped, never spliced raw.
#include "zun/game_voice.hpp"
#include "zun/text.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace {

using zun::VoiceClient;
using zun::VoiceSettings;

VoiceSettings server(const std::string& host_port) {
  return zun::parse_voice_settings("", host_port, "", "");
}

TEST(VoiceUrls, RoomsAndNamesAreEscapedAsOneSegment) {
  // A lone surrogate from the game becomes U+FFFD before it gets here (from_utf16le); raw bytes
  // that are not UTF-8 are replaced the same way by the escaping itself.
  const std::string lone_surrogate = zun::from_utf16le(std::string("H\0\x00\xD8i\0", 6));
  struct Case {
    std::string room;
    std::string user;
    std::string mumble;
    std::string teamspeak;
    std::string tool;
  };
  const Case cases[] = {
      {"Raid 1", "Hero", "mumble://Hero@127.0.0.1:64000/Raid%201?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=Raid%201&nickname=Hero", "TeamSpeak://127.0.0.1:Raid 1"},
      {"Guild/Raid 2", "a/b", "mumble://a%2Fb@127.0.0.1:64000/Guild%2FRaid%202?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=Guild%2FRaid%202&nickname=a%2Fb",
       "TeamSpeak://127.0.0.1:Guild/Raid 2"},
      {"who?#x", "x@y:z", "mumble://x%40y%3Az@127.0.0.1:64000/who%3F%23x?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=who%3F%23x&nickname=x%40y%3Az", "TeamSpeak://127.0.0.1:who?#x"},
      {"100% & more=1", "p", "mumble://p@127.0.0.1:64000/100%25%20%26%20more%3D1?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=100%25%20%26%20more%3D1&nickname=p",
       "TeamSpeak://127.0.0.1:100% & more=1"},
      {"\"a\" 'b' `c`", "p", "mumble://p@127.0.0.1:64000/%22a%22%20%27b%27%20%60c%60?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=%22a%22%20%27b%27%20%60c%60&nickname=p",
       "TeamSpeak://127.0.0.1:\"a\" 'b' `c`"},
      {"G\xC3\xA4ste \xE6\x97\xA5", "\xC3\x9C", "mumble://%C3%9C@127.0.0.1:64000/G%C3%A4ste%20%E6%97%A5?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=G%C3%A4ste%20%E6%97%A5&nickname=%C3%9C",
       "TeamSpeak://127.0.0.1:G\xC3\xA4ste \xE6\x97\xA5"},
      {"a\xFF\xC0\xAF" "b", lone_surrogate, "mumble://H%EF%BF%BDi@127.0.0.1:64000/a%EF%BF%BD%EF%BF%BD%EF%BF%BDb?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=a%EF%BF%BD%EF%BF%BD%EF%BF%BDb&nickname=H%EF%BF%BDi",
       "TeamSpeak://127.0.0.1:a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"line\nbreak\ttab", "p", "mumble://p@127.0.0.1:64000/line%0Abreak%09tab?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=line%0Abreak%09tab&nickname=p", "TeamSpeak://127.0.0.1:line\nbreak\ttab"},
      // The empty room is the root channel; an empty user is left out.
      {"", "", "mumble://127.0.0.1:64000/?version=1.2.0", "ts3server://127.0.0.1?port=64000&channel=",
       "TeamSpeak://127.0.0.1:"},
      {"-._~Az09", "p", "mumble://p@127.0.0.1:64000/-._~Az09?version=1.2.0",
       "ts3server://127.0.0.1?port=64000&channel=-._~Az09&nickname=p", "TeamSpeak://127.0.0.1:-._~Az09"},
  };
  const VoiceSettings settings = server("127.0.0.1:64000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    EXPECT_EQ(zun::mumble_url(settings, c.user, c.room), c.mumble);
    EXPECT_EQ(zun::teamspeak_url(settings, c.room, c.user), c.teamspeak);
    // The tool gets the room as one argument of its own (no shell), as it always did.
    EXPECT_EQ(zun::tool_connect_parameters(settings, c.room),
              (std::vector<std::string>{"connect", c.tool}));
  }
}

TEST(VoiceUrls, ServersAndDefaults) {
  EXPECT_EQ(zun::mumble_url(server(""), "p", "R"), "mumble://p@voice.game.local/R?version=1.2.0");
  EXPECT_EQ(zun::teamspeak_url(server("Voice.Example.COM"), "R", ""),
            "ts3server://voice.example.com?channel=R");
  EXPECT_EQ(zun::mumble_url(server("[::1]:5000"), "p", "R"), "mumble://p@[::1]:5000/R?version=1.2.0");
  EXPECT_EQ(zun::teamspeak_url(server("[::1]"), "R", "p"), "ts3server://[::1]?channel=R&nickname=p");
}

TEST(VoiceSettings, ParsedOrRefused) {
  struct Case {
    std::string client, server;
    bool valid;
    VoiceClient expected;
    std::string host;
    unsigned port;
  };
  const Case cases[] = {
      {"", "", true, VoiceClient::automatic, "voice.game.local", 0},
      {" Mumble ", "voice.example.com:64738", true, VoiceClient::mumble, "voice.example.com", 64738},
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
    if (!c.valid) {
      EXPECT_FALSE(s.problem.empty());
      continue;
    }
    EXPECT_EQ(s.client, c.expected);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
  }
  // An API key that could carry a second ClientQuery command is not used; a normal one is kept.
  EXPECT_EQ(zun::parse_voice_settings("", "", "", "ABCD-1234-efgh").teamspeak_apikey, "ABCD-1234-efgh");
  const VoiceSettings injected = zun::parse_voice_settings("", "", "", "KEY\nclientkick");
  EXPECT_TRUE(injected.teamspeak_apikey.empty());
  EXPECT_EQ(injected.problem.find("KEY"), std::string::npos);
  EXPECT_EQ(zun::parse_voice_settings("", "", " Lobby \xFF", "").lobby, "Lobby \xEF\xBF\xBD");
}

TEST(VoiceUrls, UserNameFallsBackToTheLoginName) {
  EXPECT_EQ(zun::voice_user_name("Hero"), "Hero");
  const passwd* entry = getpwuid(getuid());
  EXPECT_EQ(zun::voice_user_name(""), entry && entry->pw_name ? std::string(entry->pw_name) : "player");
}

// Configured "none", or a server that cannot be used, is no voice program: every join and leave
// fails and nothing is started.
TEST(VoiceRooms, NoneAndBadSettingsRefuseEveryJoin) {
  for (const VoiceSettings& settings : {zun::parse_voice_settings("none", "", "", ""),
                                        zun::parse_voice_settings("mumble", "a/b", "", "")}) {
    zun::DummyTalk talk(settings);
    EXPECT_EQ(talk.client(), VoiceClient::none);
    EXPECT_FALSE(talk.JoinRoom("Raid 1", "Hero"));
    EXPECT_FALSE(talk.LeaveRoom());
  }
}

}  // namespace
