// The voice policy: finding the voice program at bridge start, and starting or calling it for
// the game's joins and leaves (the settings and URLs: zun/voice_settings.cpp).
#include "zun/game_voice.hpp"

#include "common/spawn.hpp"

#include "zun/log.hpp"
#include "zun/text.hpp"
#include "zun/voice_remote.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

extern char** environ;

namespace zun {
namespace {

constexpr int kBusStartTimeoutMs = 2000;  // the presence check at bridge start
constexpr int kBusCallTimeoutMs = 3000;   // each join or leave
constexpr int kClientQueryTimeoutMs = 2000;
constexpr unsigned kClientQueryPort = 25639;

bool teamspeak_running() {
  return process_running("ts3client_linux_amd64") || process_running("ts3client_linux_x86");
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
  log("voice: client %s (configured %s), server %s", voice_client_name(client_),
      voice_client_name(settings_.client), loggable(host_and_port(settings_)).c_str());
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
  const MumbleUrlServer on = mumble_url_server(current.value);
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
  const MumbleUrlServer on = mumble_url_server(current.value);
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
  const std::size_t key_length = std::strlen(kVoiceApiKeyVariable);
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, kVoiceApiKeyVariable, key_length) == 0 && (*e)[key_length] == '=')
      continue;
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
