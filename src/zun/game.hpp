// The game-client side of the bridge: starting the game, watching it, and the message protocol
// with the running game over the game transport (the bridge's "window").
//
// Bridge thread only.
#pragma once

#include "zun/transport.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zun {

class CLauncher;

// Voice policy: drives the voice program's remote-control tool "tsControl" when a process named
// "TeamSpeak" ran when the bridge started.
class DummyTalk {
 public:
  DummyTalk();
  ~DummyTalk();
  bool MakeRoom(const std::string& char_name);
  bool JoinRoom(const std::string& room, const std::string& char_name);
  bool LeaveRoom();

  bool voice_present = false;
  std::string current_room;

 private:
  void run_tool(const std::vector<std::string>& parameters);
  void reap();
  std::vector<pid_t> children_;

  friend class GameSide;
};

// The voice server the bridge joins.
inline constexpr const char* voice_host = "voice.game.local";

// True when a process whose name (comm) is `name` runs.
bool process_running(const std::string& name);

// Limits of the game socket. A peer is never waited on: what it does not read is queued, and a
// peer that lets its queue grow past max_queued_output is closed (the game's own connection may
// hold one frame of any size beyond that); connections beyond
// max_game_connections push out the oldest one that is not the game's; when the bytes buffered
// for all connections pass max_buffered_bytes, the connection that brought them is closed
// (another one when that is the game's).
inline constexpr std::size_t max_game_connections = 64;
inline constexpr std::size_t max_queued_output = 1u << 20;  // beyond one frame of any size
inline constexpr std::size_t max_buffered_bytes = 80u << 20;
// How long accepting pauses when the process is out of descriptors (or memory for them).
inline constexpr int accept_backoff_ms = 250;

// One accepted connection: one window of the game (or of another process of the same user).
struct GameConnection {
  explicit GameConnection(boost::asio::io_context& io) : socket(io) {}
  std::size_t queued() const { return out.size() - out_start; }

  boost::asio::local::stream_protocol::socket socket;
  FrameReader reader;
  std::string out;  // bytes for the peer that the socket did not take yet, from out_start
  std::size_t out_start = 0;
  bool write_armed = false;  // a wait for the socket to take more is pending
  pid_t peer_pid = 0;
  bool closed = false;
  bool eof = false;
  std::set<std::uint32_t> awaited;  // seqs of our sends still waiting for their result
  std::set<std::uint32_t> arrived;  // results that came in for them
};
using ConnectionPtr = std::shared_ptr<GameConnection>;

// Message ids.
enum GameMessage : std::uint32_t {
  GL_REQUEST_USER_ID = 1,
  LG_REQUEST_USER_ID = 2,
  GL_REQUEST_TICKET = 3,
  LG_REQUEST_TICKET = 4,
  GL_REQUEST_ARBITER = 5,
  LG_REQUEST_ARBITER = 6,
  GL_CHAR_NAME = 7,
  GL_MAKE_ROOM = 8,
  GL_JOIN_ROOM = 10,
  LG_JOIN_ROOM = 11,
  GL_LEAVE_ROOM = 12,
  LG_LEAVE_ROOM = 13,
  GL_APPLY_VOL = 15,
  GL_APPLY_MIC = 17,
  GL_SET_VOL = 19,
  GL_SET_MIC = 20,
  GL_SILENCE_USER = 21,
  GL_OPEN_POPUP = 25,
  GL_OPEN_WEBPAGE = 26,
  LG_OPEN_WEBPAGE = 27,
  GL_INIT = 1000,
  GL_EXIT_CODE = 1020,
  GL_EXIT_CRASH = 1021,
  GL_VALUE_PAIR = 1026,
  GL_TEXT_PAIR = 1027,
};

class GameSide {
 public:
  explicit GameSide(CLauncher& owner);
  ~GameSide();

  // Makes the private socket folder and listens on its "window" socket. False on failure.
  bool listen();
  // Closes the socket, every connection and the watch timer.
  void close();
  const std::string& socket_path() const { return socket_path_; }

  // Starts the game with the language (empty: no language argument). On failure start_error
  // holds the Windows error value.
  bool StartGame(const std::string& language);
  // The 500 ms watch of the started game.
  void start_watch();

  // Sends one message to the game's window and waits for its result, serving the game's own
  // sends meanwhile. False when there is no window or it closed.
  bool SendToGame(std::uint32_t id, std::string_view payload = {});

  // The game executable as the page gave it ("\" or "/" separated; relative to the game root).
  std::string exe_path = "Binaries\\VAEL.exe";
  // The game's working folder: the parent of the folder that holds the library.
  std::string game_root;

  pid_t game_process = 0;
  ConnectionPtr game_window;
  std::uint32_t game_process_id = 0;
  std::uint32_t last_message_id = 0;
  std::uint32_t start_error = 0;
  int game_phase = 0;
  bool refresh_list = false;
  std::string char_name;
  DummyTalk talk;
  std::array<std::uint32_t, 3> exit_report{12, 0, 0xFFFFFFFFu};

 private:
  void accept_next();
  void on_accepted(const ConnectionPtr& conn);
  void watch_readable(const ConnectionPtr& conn);
  // Reads what is available into the connection's buffer (no handling). May close the
  // connection, or another one, to keep within max_buffered_bytes.
  void read_available(const ConnectionPtr& conn);
  // Bytes buffered for all connections, both directions.
  std::size_t buffered_bytes() const;
  // Whether the connection belongs to the running game (never pushed out for another).
  bool is_game_connection(const ConnectionPtr& conn) const;
  // Handles the whole frames buffered on `conn`.
  void process_frames(const ConnectionPtr& conn);
  // Waits up to timeout_ms for input on any connection and handles it.
  void pump(int timeout_ms);
  // Queues the frame and sends what the socket takes now; the rest goes when it is writable.
  // False when the connection is closed (also when this frame overran its queue).
  bool write_frame(const ConnectionPtr& conn, const std::string& frame);
  // Sends queued bytes until the socket takes no more.
  void flush(const ConnectionPtr& conn);
  void reply_result(const ConnectionPtr& conn, std::uint32_t seq);
  void close_connection(const ConnectionPtr& conn);
  bool process_ended(pid_t pid);
  void on_timer();

  // The message protocol.
  void OnCopyData(const ConnectionPtr& conn, std::uint32_t id, std::uint32_t seq,
                  const std::string& payload);
  void handle_message(std::uint32_t id, const std::string& payload);
  void GetUserId();
  void GetTicket();
  void arbiter(const std::string& payload);
  void GameEvent(std::uint32_t id);
  void OpenPopup(std::int32_t id);
  void OpenWebpage(std::int32_t id, const std::string& text, std::string& url, std::string& cookie);
  void update_phase(std::uint32_t id);

  CLauncher& owner_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer accept_timer_;  // the pause of accepting when descriptors are short
  bool timer_running_ = false;
  bool accept_paused_ = false;
  std::string socket_dir_;
  std::string socket_path_;
  std::vector<ConnectionPtr> connections_;
  std::vector<pid_t> unwatched_;  // earlier games, reaped when they end
  std::uint32_t next_seq_ = 0;
  int depth_ = 0;
};

}  // namespace zun
