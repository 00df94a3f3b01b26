// Launch and watch: starting the game process in the game root with the socket's address in its
// environment, and the 500 ms watch that notices its end and reports it to the page.
#include "zun/game.hpp"

#include "common/spawn.hpp"

#include "zun/launcher.hpp"
#include "zun/log.hpp"

#include <dlfcn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace zun {
namespace {

constexpr int kWatchPeriodMs = 500;

// errno → the Windows error value the page expects for a failed start.
std::uint32_t windows_error(int err) {
  switch (err) {
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 3;
    case EACCES:
    case EPERM:
      return 5;
    case ENOMEM:
      return 8;
    case ENOEXEC:
      return 193;  // not a valid application
    case ETXTBSY:
      return 32;
    case ENAMETOOLONG:
      return 206;
    case E2BIG:
      return 87;
    case ELOOP:
      return 1921;
    default:
      return 31;
  }
}

std::string to_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The launcher names its game root in LAUNCHER_GAME_ROOT (it differs from the library's own
// place in a system install); without it, the parent of the library's folder.
std::string library_game_root() {
  if (const char* root = std::getenv("LAUNCHER_GAME_ROOT"); root && *root == '/') return root;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&library_game_root), &info) && info.dli_fname) {
    std::error_code ec;
    const auto file = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) return file.parent_path().parent_path().string();
  }
  return std::filesystem::current_path().string();
}

}  // namespace

GameSide::GameSide(CLauncher& owner)
    : owner_(owner),
      game_root_(library_game_root()),
      timer_(owner.io()),
      acceptor_(owner.io()),
      accept_timer_(owner.io()) {}

GameSide::~GameSide() {
  close();
}

void GameSide::begin_session(pid_t pid) {
  started_.game_process = pid;
  started_.game_process_id = static_cast<std::uint32_t>(pid);
  started_.start_error = 0;
  session_ = Session{};
}

void GameSide::forget_game() {
  if (!started_.game_process) return;
  started_.game_process = 0;
  started_.game_process_id = 0;
  session_.game_window.reset();
}

bool GameSide::process_ended(pid_t pid) {
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

bool GameSide::StartGame(const std::string& language) {
  if (started_.game_process) unwatched_.push_back(started_.game_process);
  begin_session(0);

  std::string path = to_slashes(exe_path_);
  if (!path.empty() && path.front() != '/') path = game_root_ + "/" + path;
  std::string command_line = "\"" + exe_path_ + "\"";
  if (!language.empty()) command_line += " -LANGUAGEEXT=" + language;
  log("%s", loggable(command_line).c_str());

  std::string language_arg = "-LANGUAGEEXT=" + language;
  std::vector<char*> argv{path.data()};
  if (!language.empty()) argv.push_back(language_arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    // The voice program's API key is the bridge's own, not the game's.
    if (std::strncmp(*e, "LAUNCHER_WINDOW=", 16) != 0 &&
        std::strncmp(*e, "LAUNCHER_VOICE_TEAMSPEAK_APIKEY=", 32) != 0)
      env_store.emplace_back(*e);
  }
  env_store.push_back("LAUNCHER_WINDOW=" + socket_path_);
  std::vector<char*> envp;
  for (std::string& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = common::spawn_clean(pid, path.c_str(), argv.data(), envp.data(),
                                     {.working_dir = game_root_.c_str()});
  if (rc != 0) {
    started_.start_error = windows_error(rc);
    return false;
  }
  started_.game_process = pid;
  started_.game_process_id = static_cast<std::uint32_t>(pid);
  return true;
}

void GameSide::start_watch() {
  timer_running_ = true;
  timer_.expires_after(std::chrono::milliseconds(kWatchPeriodMs));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || !timer_running_) return;
    on_timer();
  });
}

void GameSide::on_timer() {
  std::erase_if(unwatched_, [this](pid_t pid) { return process_ended(pid); });
  talk_.reap();
  if (started_.game_process && !process_ended(started_.game_process)) {
    start_watch();
    return;
  }
  // Handle what the game sent before it ended (its exit report) before judging its end.
  pump(0);
  forget_game();
  log("Game terminated");
  timer_running_ = false;
  std::uint16_t code = 0;
  std::uint32_t detail = 0;
  const std::uint32_t reported = session_.exit_report[2];
  if (reported == 0xFFFFFFFFu) {
    code = 65535;
    detail = session_.last_message_id;
  } else {
    code = session_.exit_report[1] != 0 ? static_cast<std::uint16_t>(reported & 0xFFFF) : 0;
    detail = (reported & 0x80000000u) ? reported >> 16 : 0;
  }
  owner_.GameEnd(code, detail);
}

}  // namespace zun
