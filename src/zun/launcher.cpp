#include "zun/launcher.hpp"

#include "zun/game.hpp"
#include "zun/log.hpp"
#include "zun/text.hpp"

#include <boost/asio/post.hpp>

#include <strings.h>

namespace zun {

namespace {

bool is_registry_root(const std::string& root) {
  for (const char* known :
       {"*HKEY_LOCAL_MACHINE", "*HKEY_CURRENT_USER", "*HKEY_USERS", "*HKEY_CLASSES_ROOT"}) {
    if (strcasecmp(root.c_str(), known) == 0) return true;
  }
  return false;
}

std::string to_slashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace

// A registry reference ("*HKEY_...:key:value") names a value of the Windows registry, which this
// platform does not have: the lookup finds nothing and the fallback applies. A literal path is
// used as given, with "\" turned into "/".
std::string GetPathFromInfo(const std::string& info, const std::string& fallback) {
  if (info.empty()) return fallback;
  if (info.front() != '*') return to_slashes(info);
  log("GetPathFromInfo : %s", loggable(info).c_str());
  const std::size_t colon = info.find(':');
  if (colon == std::string::npos) return fallback;
  if (!is_registry_root(info.substr(0, colon))) return fallback;
  return fallback;  // no registry here: the value is never found
}

CLauncher::CLauncher(zun_page_callback callback, void* context,
                     std::shared_ptr<const std::atomic<bool>> silenced,
                     std::shared_ptr<const std::atomic<bool>> shutting_down)
    : work_(boost::asio::make_work_guard(io_)),
      page_(callback, context, std::move(silenced)),
      shutting_down_(std::move(shutting_down)),
      game_(std::make_unique<GameSide>(*this)) {
  command_table["login"] = [this](const std::string& arg) { OnLogin(arg); };
  command_table["execute"] = [this](const std::string& arg) { OnExec(arg); };
}

CLauncher::~CLauncher() {
  game_->close();
  stopping_ = true;
  // Let the handlers cancelled by the close finish (they only return), so none outlives its
  // objects; queued commands are not run any more.
  try {
    io_.restart();
    io_.poll();
  } catch (const std::exception& e) {
    log("bridge cleanup failed: %s", e.what());
  }
}

bool CLauncher::create_window() {
  window_ok_ = game_->listen();
  return window_ok_;
}

void CLauncher::run() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      // A handler that throws must not end the bridge; the loop goes on.
      log("bridge handler failed: %s", loggable(e.what()).c_str());
    }
  }
}

void CLauncher::post_destroy() {
  boost::asio::post(io_, [this] {
    stopping_ = true;
    game_->close();
    window_ok_ = false;
    work_.reset();
    io_.stop();
  });
}

void CLauncher::queue_command(std::string command) {
  if (!window_ok_) return;  // no window: no command reaches the bridge
  {
    std::lock_guard lock(command_lock_);
    command_queue_.push_back(std::move(command));
  }
  boost::asio::post(io_, [this] { drain_commands(); });
}

void CLauncher::drain_commands() {
  while (!stopping_) {
    std::string command;
    {
      std::lock_guard lock(command_lock_);
      if (!command_queue_.empty()) {
        command = std::move(command_queue_.front());
        command_queue_.pop_front();
      }
    }
    // An empty command ends the draining; what is queued behind it waits for the next wake-up.
    if (command.empty()) return;
    dispatch(command);
  }
}

void CLauncher::dispatch(const std::string& command) {
  std::string name, argument;
  const std::size_t bar = command.find('|');
  if (bar == std::string::npos || bar == 0) {
    name = bar == 0 ? command.substr(1) : command;
  } else {
    name = command.substr(0, bar);
    argument = command.substr(bar + 1);
  }
  const auto handler = command_table.find(name);
  if (handler == command_table.end()) {
    log("Invalid command [%s][%s]", loggable(name).c_str(), loggable(argument).c_str());
    return;
  }
  handler->second(argument);
}

void CLauncher::OnLogin(const std::string& id) {
  user_id = id;
  log("OnLogin [%s]", loggable(user_id).c_str());
  const std::string info = sanitize_utf8(page_.ask("l2w_getExeInfo"));
  if (info.empty()) return;
  std::string folder, exe;
  const std::size_t bar = info.find('|');
  if (bar != std::string::npos && bar > 0) {
    folder = GetPathFromInfo(info.substr(0, bar), game_folder);
    exe = GetPathFromInfo(info.substr(bar + 1), game_->exe_path());
  } else {
    folder = GetPathFromInfo(bar == 0 ? info.substr(1) : info, game_folder);
    exe = folder + "\\" + "Binaries\\VAEL.exe";
  }
  game_folder = folder;
  game_->set_exe_path(exe);
  log("exe info [%s, %s]", loggable(game_folder).c_str(), loggable(game_->exe_path()).c_str());
}

void CLauncher::OnExec(const std::string& lang) {
  log("OnExec : %s", loggable(lang).c_str());
  if (!lang.empty()) language = lang;
  const std::string permission = sanitize_utf8(page_.ask("l2w_getUserPermission"));
  log("user permission : %s", loggable(permission).c_str());
  server_list.user_permission = c_strtoul(permission);
  server_list.url = sanitize_utf8(page_.ask("l2w_getServerList"));
  log("sls url : %s", loggable(server_list.url).c_str());
  if (server_list.url.empty()) {
    GameEnd(273, 0);
    return;
  }
  const int fetched = server_list.fetch();
  if (fetched != fetch_ok && fetched != fetch_no_request) {
    GameEnd(273, static_cast<std::uint32_t>(fetched));
    return;
  }
  // A handler that outlived the shutdown's start (an abandoned thread among them) starts nothing.
  if (shutting_down()) {
    log("shutting down; the game is not started");
    return;
  }
  if (game_->StartGame(language)) {
    game_->start_watch();
  } else {
    log("> Game Execution failed");
    GameEnd(275, game_->start_error());
  }
}

void CLauncher::GameEnd(std::uint16_t code, std::uint32_t detail) {
  log("GameEnd : %u, %u", static_cast<unsigned>(code), detail);
  page_.ask("l2w_gameEnd", {Page::number(code), Page::number(detail)});
}

}  // namespace zun
