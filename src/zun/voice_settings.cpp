// The voice settings and the URLs that name the voice server: text only.
#include "zun/voice_settings.hpp"

#include "common/ascii.hpp"

#include "zun/log.hpp"
#include "zun/text.hpp"

#include <algorithm>
#include <cstdlib>

namespace zun {
namespace {

using common::ascii_lower;
using common::is_ascii_alnum;
using common::trim;

constexpr const char* kMumbleVersion = "1.2.0";
// Lets same_server accept a reported ":64738" when no port is configured.
constexpr unsigned kMumbleDefaultPort = 64738;

bool host_name_character(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.';
}

// Problems collect into one log text, separated by "; ".
void add_problem(VoiceSettings& settings, const std::string& problem) {
  if (!settings.problem.empty()) settings.problem += "; ";
  settings.problem += problem;
}

// "host", "host:port", "[v6]" or "[v6]:port" into settings; false when not one of these.
bool parse_server(std::string_view server, VoiceSettings& settings) {
  std::string_view host = server, port;
  if (!server.empty() && server.front() == '[') {
    const std::size_t close = server.find(']');
    if (close == std::string_view::npos) return false;
    // The host keeps its brackets, so "[::1]:64738" stores host "[::1]" and port 64738.
    host = server.substr(0, close + 1);
    const std::string_view inner = server.substr(1, close - 1);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                 c == ':' || c == '.';
        }))
      return false;
    const std::string_view rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // The last colon separates the port. An unbracketed IPv6 address such as "::1" splits into
    // host ":" and port "1", and it is rejected because ':' is not a host name character.
    if (const std::size_t colon = server.rfind(':'); colon != std::string_view::npos) {
      host = server.substr(0, colon);
      port = server.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.front() == '-' || host.front() == '.' ||
        !std::all_of(host.begin(), host.end(), host_name_character))
      return false;
  }
  if (!port.empty()) {
    // At most five digits keeps stoul far from overflow; 99999 passes this test and is then
    // refused by the range check.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const unsigned value = static_cast<unsigned>(std::stoul(std::string(port)));
    if (value == 0 || value > 65535) return false;
    settings.port = value;
  }
  // The host is stored in lower case. The port keeps its earlier value when none is written.
  settings.host = ascii_lower(host);
  return true;
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

const char* voice_client_name(VoiceClient client) {
  switch (client) {
    case VoiceClient::automatic:
      return "auto";
    case VoiceClient::mumble:
      return "mumble";
    case VoiceClient::teamspeak3:
      return "teamspeak3";
    case VoiceClient::tool:
      return "tool";
    case VoiceClient::none:
      return "none";
  }
  return "none";
}

VoiceSettings parse_voice_settings(std::string_view client, std::string_view server,
                                   std::string_view lobby, std::string_view apikey) {
  VoiceSettings settings;
  // Client names are trimmed and case-insensitive, so " Mumble " selects mumble.
  const std::string name = ascii_lower(trim(client));
  if (name.empty() || name == "auto")
    settings.client = VoiceClient::automatic;
  else if (name == "mumble")
    settings.client = VoiceClient::mumble;
  else if (name == "teamspeak3")
    settings.client = VoiceClient::teamspeak3;
  else if (name == "tool")
    settings.client = VoiceClient::tool;
  else if (name == "none")
    settings.client = VoiceClient::none;
  else {
    settings.valid = false;
    add_problem(settings, "unknown client \"" + loggable(client) + "\"");
  }
  // An empty server keeps the default host kVoiceHost and port 0.
  if (const std::string_view value = trim(server);
      !value.empty() && !parse_server(value, settings)) {
    settings.valid = false;
    add_problem(settings, "unusable server \"" + loggable(value) + "\"");
  }
  settings.lobby = sanitize_utf8(trim(lobby));
  const std::string_view key = trim(apikey);
  // An empty key passes this test and is stored as empty. A key with other characters only adds a
  // problem and leaves valid unchanged.
  if (std::all_of(key.begin(), key.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; })) {
    settings.teamspeak_apikey = std::string(key);
  } else {
    add_problem(settings, "teamspeak_apikey has characters an API key never has; it is not used");
  }
  return settings;
}

VoiceSettings voice_settings_from_environment() {
  return parse_voice_settings(
      environment_value("LAUNCHER_VOICE_CLIENT"), environment_value("LAUNCHER_VOICE_SERVER"),
      environment_value("LAUNCHER_VOICE_LOBBY"), environment_value(kVoiceApiKeyVariable));
}

std::string percent_escape(std::string_view text) {
  return percent_escaped(sanitize_utf8(text), PercentSafe::url_unreserved);
}

std::string host_and_port(const VoiceSettings& settings) {
  return settings.port ? settings.host + ":" + std::to_string(settings.port) : settings.host;
}

bool same_server(std::string_view reported, const VoiceSettings& settings) {
  if (reported == host_and_port(settings)) return true;
  // For example, host "voice.game.local" with port 0 also matches a reported
  // "voice.game.local:64738". The comparison is case-sensitive against the stored lower-case host.
  return settings.port == 0 && reported == settings.host + ":" + std::to_string(kMumbleDefaultPort);
}

MumbleUrlServer mumble_url_server(std::string_view url) {
  constexpr std::string_view scheme = "mumble://";
  // The authority ends at the first '/', '?' or '#'.
  if (url.substr(0, scheme.size()) != scheme) return {};
  url.remove_prefix(scheme.size());
  const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  MumbleUrlServer out;
  std::string_view server = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.user = std::string(authority.substr(0, at));
    if (const std::size_t colon = out.user.find(':'); colon != std::string::npos)
      out.user.resize(colon);
    server = authority.substr(at + 1);
  }
  out.server = ascii_lower(server);
  return out;
}

std::string mumble_url_escaped_user(const VoiceSettings& settings, std::string_view escaped_user,
                                    std::string_view channel) {
  std::string url = "mumble://";
  if (!escaped_user.empty()) url += std::string(escaped_user) + "@";
  url += host_and_port(settings) + "/";
  url += percent_escape(channel);
  url += std::string("?version=") + kMumbleVersion;
  return url;
}

std::string mumble_url(const VoiceSettings& settings, std::string_view user,
                       std::string_view channel) {
  return mumble_url_escaped_user(settings, user.empty() ? std::string() : percent_escape(user),
                                 channel);
}

std::string teamspeak_url(const VoiceSettings& settings, std::string_view channel,
                          std::string_view nickname) {
  // The host is written as stored; any port goes into the query instead.
  std::string url = "ts3server://" + settings.host;
  char separator = '?';
  // The first parameter starts with '?' and each later one with '&'.
  const auto add = [&](const char* key, const std::string& value) {
    url += separator;
    url += key;
    url += '=';
    url += value;
    separator = '&';
  };
  if (settings.port) add("port", std::to_string(settings.port));
  add("channel", percent_escape(channel));
  if (!nickname.empty()) add("nickname", percent_escape(nickname));
  return url;
}

std::vector<std::string> tool_connect_parameters(const VoiceSettings& settings,
                                                 std::string_view room) {
  // The room is made valid UTF-8 but not percent-escaped, and the configured port is not included.
  return {"connect", "TeamSpeak://" + settings.host + ":" + sanitize_utf8(room)};
}

}  // namespace zun
