// The voice policy: finding the voice program and running its remote-control tool.
#include "zun/game_voice.hpp"

#include "zun/log.hpp"

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

extern char** environ;

namespace zun {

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

DummyTalk::DummyTalk() : voice_present_(process_running("TeamSpeak")) {}

DummyTalk::~DummyTalk() { reap(); }

bool DummyTalk::MakeRoom(const std::string&) { return true; }

bool DummyTalk::JoinRoom(const std::string& room, const std::string&) {
  if (!voice_present_ || !current_room_.empty()) return false;
  current_room_ = room;
  run_tool({"connect", std::string("TeamSpeak://") + kVoiceHost + ":" + current_room_});
  return true;
}

bool DummyTalk::LeaveRoom() {
  if (!voice_present_ || current_room_.empty()) return false;
  run_tool({"disconnect"});
  current_room_.clear();
  return true;
}

void DummyTalk::run_tool(const std::vector<std::string>& parameters) {
  reap();
  std::vector<char*> argv;
  std::string tool = "tsControl";
  argv.push_back(tool.data());
  std::string joined;
  std::vector<std::string> copies = parameters;
  for (std::string& p : copies) {
    argv.push_back(p.data());
    if (!joined.empty()) joined += ' ';
    joined += p;
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) children_.push_back(pid);
  // The tool's outcome is only logged: a join counts as done even when it did not start.
  log("Shell execute %s %x", loggable(joined).c_str(), static_cast<unsigned>(rc));
}

void DummyTalk::reap() {
  std::erase_if(children_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace zun
