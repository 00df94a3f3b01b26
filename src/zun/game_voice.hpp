// The voice policy of the game side: the game's voice rooms, driven through the voice program the
// player runs. Which program is chosen by [voice] in launcher.ini, which the launcher hands over
// in the environment (LAUNCHER_VOICE_CLIENT, _SERVER, _LOBBY, _TEAMSPEAK_APIKEY):
//   mumble      the Mumble client over the session bus (openUrl with a mumble:// URL), or
//               "mumble URL" when the client is not on the bus;
//   teamspeak3  a ts3server:// URL opened with xdg-open; a leave through the client's ClientQuery
//               plugin when an API key is configured;
//   tool        the remote-control tool "tsControl" when a process named "TeamSpeak" ran;
//   auto        (default) Mumble when its bus name is owned at bridge start, else TeamSpeak 3
//               when its client runs, else the tool;
//   none        no voice: every join and leave fails.
//
// Bridge thread only.
#pragma once

#include "zun/voice_settings.hpp"

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace zun {

// The name the player joins under: the character name when the game gave one, else the local
// user's login name, else "player". Always valid UTF-8.
std::string voice_user_name(std::string_view char_name);

// True when a process whose name (comm) is `name` runs.
bool process_running(const std::string& name);

class DummyTalk {
 public:
  DummyTalk();  // the settings from the environment
  explicit DummyTalk(VoiceSettings settings);
  ~DummyTalk();
  DummyTalk(const DummyTalk&) = delete;
  DummyTalk& operator=(const DummyTalk&) = delete;

  // Each returns whether it did its part; false without the voice program, when already in a
  // room (join) or in none (leave). What the voice program does with it is only logged.
  bool MakeRoom(const std::string& char_name);
  bool JoinRoom(const std::string& room, const std::string& char_name);
  bool LeaveRoom();

  // Collects the programs started that have ended (the game's watch calls it).
  void reap();

  // The program chosen at construction (never automatic): none when no voice program is present.
  VoiceClient client() const { return client_; }

 private:
  void run_tool(const std::vector<std::string>& parameters);
  void start(const std::vector<std::string>& argv, const std::string& shown);
  void mumble_join(const std::string& room, const std::string& char_name);
  void mumble_leave();
  void teamspeak_leave();

  VoiceSettings settings_;
  VoiceClient client_ = VoiceClient::none;  // fixed at construction
  std::string current_room_;                // empty: in no room
  std::vector<pid_t> children_;             // programs not yet collected
};

}  // namespace zun
