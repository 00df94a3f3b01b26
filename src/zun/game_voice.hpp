// The voice policy of the game side: the game's voice rooms, driven through the voice program's
// remote-control tool "tsControl" when a process named "TeamSpeak" ran when the bridge started.
//
// Bridge thread only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zun {

// The voice server the bridge joins.
inline constexpr const char* kVoiceHost = "voice.game.local";

// True when a process whose name (comm) is `name` runs.
bool process_running(const std::string& name);

class DummyTalk {
 public:
  DummyTalk();
  ~DummyTalk();
  DummyTalk(const DummyTalk&) = delete;
  DummyTalk& operator=(const DummyTalk&) = delete;

  // Each returns whether it did its part; false without the voice program, when already in a
  // room (join) or in none (leave). The tool runs on its own: its outcome is only logged.
  bool MakeRoom(const std::string& char_name);
  bool JoinRoom(const std::string& room, const std::string& char_name);
  bool LeaveRoom();

  // Collects the tools that have ended (the game's watch calls it).
  void reap();

 private:
  void run_tool(const std::vector<std::string>& parameters);

  bool voice_present_ = false;  // fixed at construction
  std::string current_room_;    // empty: in no room
  std::vector<pid_t> children_;  // tools not yet collected
};

}  // namespace zun
