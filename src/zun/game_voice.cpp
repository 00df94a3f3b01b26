// The voice policy: the settings, finding the voice program at bridge start, building the URLs
// and starting or calling the voice program.
#include "zun/game_voice.hpp"

#include "common/ascii.hpp"
#include "common/spawn.hpp"

#include "zun/log.hpp"
#include "zun/text.hpp"
#include "zun/voice_remote.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace zun {
namespace {

using common::ascii_lower;
using common::is_ascii_alnum;
using common::trim;

constexpr int kBusStartTimeoutMs = 2000;  // the presence check at bridge start
constexpr int kBusCallTimeoutMs = 3000;   // each join or leave
constexpr int kClientQueryTimeoutMs = 2000;
constexpr unsigned kClientQueryPort = 25639;
constexpr const char* kMumbleVersion = "1.2.0";
constexpr unsigned kMumbleDefaultPort = 64738;
constexpr const char* kApiKeyVariable = "LAUNCHER_VOICE_TEAMSPEAK_APIKEY";

bool host_name_character(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.';
}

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
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const unsigned value = static_cast<unsigned>(std::stoul(std::string(port)));
    if (value == 0 || value > 65535) return false;
    settings.port = value;
  }
  settings.host = ascii_lower(host);
  return true;
}

std::string host_and_port(const VoiceSettings& settings) {
  return settings.port ? settings.host + ":" + std::to_string(settings.port) : settings.host;
}

// Whether "host[:port]" as a client reports it names the configured server.
bool same_server(std::string_view reported, const VoiceSettings& settings) {
  if (reported == host_and_port(settings)) return true;
  return settings.port == 0 && reported == settings.host + ":" + std::to_string(kMumbleDefaultPort);
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

const char* client_name(VoiceClient client) {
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

bool teamspeak_running() {
  return process_running("ts3client_linux_amd64") || process_running("ts3client_linux_x86");
}

// The user part and "host[:port]" of a mumble:// URL ("" when it is not one).
struct UrlServer {
  std::string user;  // as written (escaped)
  std::string server;
};
UrlServer url_server(std::string_view url) {
  constexpr std::string_view scheme = "mumble://";
  if (url.substr(0, scheme.size()) != scheme) return {};
  url.remove_prefix(scheme.size());
  const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  UrlServer out;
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

}  // namespace

VoiceSettings parse_voice_settings(std::string_view client, std::string_view server,
                                   std::string_view lobby, std::string_view apikey) {
  VoiceSettings settings;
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
  if (const std::string_view value = trim(server);
      !value.empty() && !parse_server(value, settings)) {
    settings.valid = false;
    add_problem(settings, "unusable server \"" + loggable(value) + "\"");
  }
  settings.lobby = sanitize_utf8(trim(lobby));
  const std::string_view key = trim(apikey);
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
      environment_value("LAUNCHER_VOICE_LOBBY"), environment_value(kApiKeyVariable));
}

std::string percent_escape(std::string_view text) {
  return percent_escaped(sanitize_utf8(text), PercentSafe::url_unreserved);
}

namespace {

// The Mumble URL of channel on the voice server; escaped_user is the user part, already escaped
// (as the client reports it), or empty for none.
std::string mumble_url_escaped_user(const VoiceSettings& settings, std::string_view escaped_user,
                                    std::string_view channel) {
  std::string url = "mumble://";
  if (!escaped_user.empty()) url += std::string(escaped_user) + "@";
  url += host_and_port(settings) + "/";
  url += percent_escape(channel);
  url += std::string("?version=") + kMumbleVersion;
  return url;
}

// Hands url to the running client over the session bus and logs what came of it.
void open_in_mumble(const std::string& url) {
  const BusReply opened = mumble_call("openUrl", url, kBusCallTimeoutMs);
  if (opened.ok) {
    log("voice: Mumble openUrl %s", loggable(url).c_str());
  } else {
    log("voice: Mumble openUrl %s failed: %s %s", loggable(url).c_str(),
        loggable(opened.error_name).c_str(), loggable(opened.message).c_str());
  }
}

}  // namespace

std::string mumble_url(const VoiceSettings& settings, std::string_view user,
                       std::string_view channel) {
  return mumble_url_escaped_user(settings, user.empty() ? std::string() : percent_escape(user),
                                 channel);
}

std::string teamspeak_url(const VoiceSettings& settings, std::string_view channel,
                          std::string_view nickname) {
  std::string url = "ts3server://" + settings.host;
  char separator = '?';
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
  return {"connect", "TeamSpeak://" + settings.host + ":" + sanitize_utf8(room)};
}

std::string voice_user_name(std::string_view char_name) {
  std::string name = sanitize_utf8(char_name);
  if (!name.empty()) return name;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name)
    return sanitize_utf8(found->pw_name);
  return "player";
}

bool process_running(const std::string& name) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

DummyTalk::DummyTalk() : DummyTalk(voice_settings_from_environment()) {}

DummyTalk::DummyTalk(VoiceSettings settings) : settings_(std::move(settings)) {
  if (!settings_.problem.empty()) log("voice: %s", settings_.problem.c_str());
  if (!settings_.valid) {
    client_ = VoiceClient::none;
  } else {
    switch (settings_.client) {
      case VoiceClient::automatic:
        if (bus_name_owned(kMumbleBusName, kBusStartTimeoutMs))
          client_ = VoiceClient::mumble;
        else if (teamspeak_running())
          client_ = VoiceClient::teamspeak3;
        else if (process_running("TeamSpeak"))
          client_ = VoiceClient::tool;
        break;
      case VoiceClient::tool:
        if (process_running("TeamSpeak")) client_ = VoiceClient::tool;
        break;
      // Named outright, the program is started by the join when it does not run.
      case VoiceClient::mumble:
      case VoiceClient::teamspeak3:
        client_ = settings_.client;
        break;
      case VoiceClient::none:
        break;
    }
  }
  log("voice: client %s (configured %s), server %s", client_name(client_),
      client_name(settings_.client), loggable(host_and_port(settings_)).c_str());
}

DummyTalk::~DummyTalk() {
  reap();
}

bool DummyTalk::MakeRoom(const std::string&) {
  return true;
}

bool DummyTalk::JoinRoom(const std::string& room, const std::string& char_name) {
  if (client_ == VoiceClient::none || !current_room_.empty()) return false;
  current_room_ = sanitize_utf8(room);
  switch (client_) {
    case VoiceClient::mumble:
      mumble_join(current_room_, char_name);
      break;
    case VoiceClient::teamspeak3: {
      const std::string url = teamspeak_url(settings_, current_room_, voice_user_name(char_name));
      start({"xdg-open", url}, "xdg-open " + url);
      break;
    }
    default:
      run_tool(tool_connect_parameters(settings_, current_room_));
      break;
  }
  return true;
}

bool DummyTalk::LeaveRoom() {
  if (client_ == VoiceClient::none || current_room_.empty()) return false;
  switch (client_) {
    case VoiceClient::mumble:
      mumble_leave();
      break;
    case VoiceClient::teamspeak3:
      teamspeak_leave();
      break;
    default:
      run_tool({"disconnect"});
      break;
  }
  current_room_.clear();
  return true;
}

// Already on the voice server, the client keeps its user name (another name would make it
// reconnect); otherwise the player joins under voice_user_name.
void DummyTalk::mumble_join(const std::string& room, const std::string& char_name) {
  // Mumble splits the channel path at "/" even when it is escaped, and no channel name on a
  // server with the default name rule holds one: such a room would land in a sub-channel.
  if (room.find('/') != std::string::npos) {
    log("voice: Mumble does not join a room whose name has \"/\": %s", loggable(room).c_str());
    return;
  }
  const BusReply current = mumble_call("getCurrentUrl", std::nullopt, kBusCallTimeoutMs);
  if (!current.ok && (current.error_name.empty() ||
                      current.error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                      current.error_name == "org.freedesktop.DBus.Error.NameHasNoOwner")) {
    // Not on the bus (or no bus): the client is started with the URL, or hands it to a client
    // that came up since.
    const std::string url = mumble_url(settings_, voice_user_name(char_name), room);
    log("voice: Mumble not reachable on the session bus (%s)", loggable(current.message).c_str());
    start({"mumble", url}, "mumble " + url);
    return;
  }
  if (!current.ok && current.error_name == "org.freedesktop.DBus.Error.NoReply") {
    log("voice: Mumble does not answer on the session bus (%s)", loggable(current.message).c_str());
    return;
  }
  std::string url;
  const UrlServer on = url_server(current.value);
  if (current.ok && !on.user.empty() && same_server(on.server, settings_)) {
    // The user part as the client gave it, already escaped.
    url = mumble_url_escaped_user(settings_, on.user, room);
  } else {
    url = mumble_url(settings_, voice_user_name(char_name), room);
  }
  open_in_mumble(url);
}

// Moves to the lobby (the root without one) when the client is on the voice server; Mumble has
// no call to disconnect.
void DummyTalk::mumble_leave() {
  const BusReply current = mumble_call("getCurrentUrl", std::nullopt, kBusCallTimeoutMs);
  const UrlServer on = url_server(current.value);
  if (!current.ok || !same_server(on.server, settings_)) {
    log("voice: Mumble is not on the voice server, nothing to leave (%s)",
        loggable(current.ok ? current.value : current.message).c_str());
    return;
  }
  open_in_mumble(mumble_url_escaped_user(settings_, on.user, settings_.lobby));
}

void DummyTalk::teamspeak_leave() {
  if (settings_.teamspeak_apikey.empty()) {
    log("voice: TeamSpeak 3 leave has no effect without teamspeak_apikey");
    return;
  }
  const std::string problem = clientquery(kClientQueryPort, settings_.teamspeak_apikey,
                                          "disconnect", kClientQueryTimeoutMs);
  if (problem.empty())
    log("voice: TeamSpeak 3 ClientQuery disconnect");
  else
    log("voice: TeamSpeak 3 ClientQuery disconnect failed: %s", loggable(problem).c_str());
}

void DummyTalk::run_tool(const std::vector<std::string>& parameters) {
  std::vector<std::string> argv{"tsControl"};
  std::string joined;
  for (const std::string& p : parameters) {
    argv.push_back(p);
    if (!joined.empty()) joined += ' ';
    joined += p;
  }
  // The tool's outcome is only logged: a join counts as done even when it did not start.
  start(argv, joined);
}

// Starts argv[0] from PATH with argv, no shell, no inherited descriptors, clean signals
// (common/spawn.hpp) and without the API key in its environment; logs
// "Shell execute <shown> <error>".
void DummyTalk::start(const std::vector<std::string>& argv, const std::string& shown) {
  reap();
  std::vector<std::string> copies = argv;
  std::vector<char*> args;
  for (std::string& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  const std::size_t key_length = std::strlen(kApiKeyVariable);
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, kApiKeyVariable, key_length) == 0 && (*e)[key_length] == '=') continue;
    envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = common::spawn_clean(pid, args[0], args.data(), envp.data(), {.search_path = true});
  if (rc == 0) children_.push_back(pid);
  log("Shell execute %s %x", loggable(shown).c_str(), static_cast<unsigned>(rc));
}

void DummyTalk::reap() {
  std::erase_if(children_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace zun
