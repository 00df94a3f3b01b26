// The voice settings of the game side and the URLs that name the voice server. [voice] of
// launcher.ini reaches the bridge library in the environment (LAUNCHER_VOICE_CLIENT, _SERVER,
// _LOBBY, _TEAMSPEAK_APIKEY); zun/game_voice.hpp drives the voice program with them.
//
// Text only (no processes, no bus): any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zun {

// The variable that carries the TeamSpeak API key; never handed on to a program started.
inline constexpr const char* kVoiceApiKeyVariable = "LAUNCHER_VOICE_TEAMSPEAK_APIKEY";

// The voice server the bridge joins when [voice] server is not set.
inline constexpr const char* kVoiceHost = "voice.game.local";

enum class VoiceClient { automatic, mumble, teamspeak3, tool, none };

struct VoiceSettings {
  VoiceClient client = VoiceClient::automatic;
  std::string host = kVoiceHost;  // a host name, an IPv4 address or a bracketed IPv6 address
  unsigned port = 0;              // 0: the voice program's default port
  std::string lobby;              // the channel a leave moves to (Mumble); empty: the root
  std::string teamspeak_apikey;   // never logged
  bool valid = true;              // false: a value could not be used (then no voice)
  std::string problem;            // what was wrong, for the log
};

// Reads the settings from the values of client, server, lobby and teamspeak_apikey (as in
// launcher.ini; empty means not set).
VoiceSettings parse_voice_settings(std::string_view client, std::string_view server,
                                   std::string_view lobby, std::string_view apikey);
// The same from the LAUNCHER_VOICE_* environment variables.
VoiceSettings voice_settings_from_environment();
// The name of a client as launcher.ini writes it ("auto", "mumble", ...).
const char* voice_client_name(VoiceClient client);

// `text` made valid UTF-8 (malformed bytes as U+FFFD) with every byte outside A-Z a-z 0-9 - . _ ~
// written %XX (upper-case hex): safe as one URL path segment or one query value.
std::string percent_escape(std::string_view text);

// "host[:port]" of the voice server (no port when the settings name none).
std::string host_and_port(const VoiceSettings& settings);
// Whether "host[:port]" as a client reports it names the configured server (without a port
// configured, also with Mumble's default port).
bool same_server(std::string_view reported, const VoiceSettings& settings);

// mumble://user@host[:port]/Channel?version=1.2.0. The channel is one path segment (a "/" in it
// is escaped, so it never names a sub-channel); an empty channel names the root. `user` is
// escaped; an empty user is left out.
std::string mumble_url(const VoiceSettings& settings, std::string_view user,
                       std::string_view channel);
// The same with the user part already escaped (as a client reports it), or empty for none.
std::string mumble_url_escaped_user(const VoiceSettings& settings, std::string_view escaped_user,
                                    std::string_view channel);
// The user part and "host[:port]" (lower case) of a mumble:// URL; both empty when it is not one.
struct MumbleUrlServer {
  std::string user;  // as written (escaped)
  std::string server;
};
MumbleUrlServer mumble_url_server(std::string_view url);

// ts3server://host?port=P&channel=Room&nickname=N (port and nickname only when set).
std::string teamspeak_url(const VoiceSettings& settings, std::string_view channel,
                          std::string_view nickname);
// The tool's connect parameters: "connect", "TeamSpeak://host:room".
std::vector<std::string> tool_connect_parameters(const VoiceSettings& settings,
                                                 std::string_view room);

}  // namespace zun
