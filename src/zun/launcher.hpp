// CLauncher: the bridge object. It lives on the bridge thread, which runs its io_context, and
// does all of the library's work there: the page's commands, the server list, the game's start
// and watch, and the messages of the running game.
#pragma once

#include "zun/page.hpp"
#include "zun/server_list.hpp"
#include "zun/zun.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zun {

class GameSide;

// The game folder or executable from the page's exe info: a literal path ("\" turned into "/"),
// or a registry reference ("*HKEY_...:key[:value]"), which finds nothing on this platform and so
// gives `fallback`, as does an empty info.
std::string GetPathFromInfo(const std::string& info, const std::string& fallback);

class CLauncher {
 public:
  // Takes copies of the page callback and its context. `silenced` turns every later page
  // question into an empty answer (see Page); `shutting_down`, once set, keeps any game from
  // being started.
  CLauncher(zun_page_callback callback, void* context,
            std::shared_ptr<const std::atomic<bool>> silenced = {},
            std::shared_ptr<const std::atomic<bool>> shutting_down = {});
  ~CLauncher();
  CLauncher(const CLauncher&) = delete;
  CLauncher& operator=(const CLauncher&) = delete;

  // Creates the game socket (the bridge's "window"). False when it cannot be made; the bridge
  // then takes no commands.
  bool create_window();
  bool has_window() const { return window_ok_; }

  // Runs the loop until destroy_window (bridge thread).
  void run();

  // Asks the loop to close the window and end (any thread).
  void post_destroy();

  // Appends a command to the queue and wakes the bridge thread (any thread).
  void queue_command(std::string command);

  // Bridge thread: handles the queued commands in arrival order.
  void drain_commands();

  // Splits "name|argument" and calls the handler of `command_table`.
  void dispatch(const std::string& command);

  // Commands.
  void OnLogin(const std::string& user_id);
  void OnExec(const std::string& language);

  // Reports the end of a launch attempt to the page.
  void GameEnd(std::uint16_t code, std::uint32_t detail);

  bool shutting_down() const { return shutting_down_ && shutting_down_->load(); }

  boost::asio::io_context& io() { return io_; }
  Page& page() { return page_; }
  GameSide& game() { return *game_; }

  // Game-service state (UTF-8 texts).
  std::string game_folder;
  std::string user_id;
  std::string language;
  std::string ticket;  // UTF-8 bytes as the page gave them
  ServerList server_list;
  std::map<std::string, std::function<void(const std::string&)>> command_table;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  Page page_;
  std::shared_ptr<const std::atomic<bool>> shutting_down_;
  std::mutex command_lock_;
  std::deque<std::string> command_queue_;
  bool window_ok_ = false;
  bool stopping_ = false;  // the window is being destroyed: no more commands
  std::unique_ptr<GameSide> game_;
};

}  // namespace zun
