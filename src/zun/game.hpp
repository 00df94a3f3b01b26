// The game-client side of the bridge: starting the game and watching it, the game socket (the
// bridge's "window") with its framed connections, and the message protocol with the running game.
// One class, GameSide, implemented by concern:
//   game_socket.cpp    the socket, its connections, frames in and out, SendToGame
//   game_launch.cpp    starting the game and the 500 ms watch that reports its end
//   game_protocol.cpp  the game's messages (game_messages.hpp holds their table)
//   game_voice.cpp     the voice policy (DummyTalk)
//
// Bridge thread only: every member is used on the thread that runs the owner's io_context.
#pragma once

#include "zun/game_messages.hpp"
#include "zun/game_voice.hpp"
#include "zun/transport.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zun {

class CLauncher;

// Limits of the game socket. A peer is never waited on: what it does not read is queued, and a
// peer that lets its queue grow past kMaxQueuedOutput is closed (the game's own connection may
// hold one frame of any size beyond that); connections beyond
// kMaxGameConnections push out the oldest one that is not the game's; when the bytes buffered
// for all connections pass kMaxBufferedBytes, the connection that brought them is closed
// (another one when that is the game's).
inline constexpr std::size_t kMaxGameConnections = 64;
inline constexpr std::size_t kMaxQueuedOutput = 1u << 20;  // beyond one frame of any size
inline constexpr std::size_t kMaxBufferedBytes = 80u << 20;
// How long accepting pauses when the process is out of descriptors (or memory for them).
inline constexpr int kAcceptBackoffMs = 250;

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

class GameSide {
 public:
  explicit GameSide(CLauncher& owner);
  ~GameSide();
  GameSide(const GameSide&) = delete;
  GameSide& operator=(const GameSide&) = delete;

  // --- the socket (game_socket.cpp) ---
  // Makes the private socket folder and listens on its "window" socket. False on failure.
  bool listen();
  // Closes the socket, every connection and the watch timer.
  void close();
  const std::string& socket_path() const { return socket_path_; }

  // Sends one message to the game's window and waits for its result, serving the game's own
  // sends meanwhile. False when there is no window or it closed.
  bool SendToGame(std::uint32_t id, std::string_view payload = {});

  // --- launch and watch (game_launch.cpp) ---
  // The game executable as the page gave it ("\" or "/" separated; relative to the game root).
  // The launcher sets it on "login".
  const std::string& exe_path() const { return exe_path_; }
  void set_exe_path(std::string path) { exe_path_ = std::move(path); }

  // Starts the game with the language (empty: no language argument). On failure start_error()
  // holds the Windows error value.
  bool StartGame(const std::string& language);
  std::uint32_t start_error() const { return started_.start_error; }
  // The 500 ms watch of the started game; reports its end to the owner (GameEnd).
  void start_watch();

  // Forgets the last game and follows process `pid` as a freshly started game: the protocol's
  // state back to its values at a start. StartGame does this with 0 before it starts a game;
  // the fuzz target adopts its own process with it.
  void begin_session(pid_t pid);

 private:
  // --- the socket (game_socket.cpp) ---
  void accept_next();
  void on_accepted(const ConnectionPtr& conn);
  void watch_readable(const ConnectionPtr& conn);
  // Reads what is available into the connection's buffer (no handling). May close the
  // connection, or another one, to keep within kMaxBufferedBytes.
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

  // --- launch and watch (game_launch.cpp) ---
  // Whether the process has ended (collecting it when it has).
  bool process_ended(pid_t pid);
  void on_timer();
  // The game is gone: forget its process and its window.
  void forget_game();

  // --- the message protocol (game_protocol.cpp) ---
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

  // What to start. exe_path_: written by the launcher (set_exe_path); game_root_: fixed at
  // construction (the parent of the folder that holds the library, or LAUNCHER_GAME_ROOT).
  // Both read by StartGame.
  std::string exe_path_ = "Binaries\\VAEL.exe";
  std::string game_root_;

  // The started game. Written by StartGame (begin_session) and by forget_game, which the watch
  // calls at the game's end and the arbiter reply when it finds the game gone. Read by the
  // socket (which connections are the game's) and by the protocol (whose messages count).
  struct Started {
    pid_t game_process = 0;  // 0: no game, or its end has been reported
    std::uint32_t game_process_id = 0;
    std::uint32_t start_error = 0;  // of the last failed start
  } started_;

  // The protocol's state since the start, reset as a whole by begin_session. Written by the
  // message handlers; game_window also cleared by forget_game and close; exit_report and
  // last_message_id read by the watch for the end report.
  struct Session {
    ConnectionPtr game_window;  // learned from the game's first accepted message
    std::uint32_t last_message_id = 0;
    int game_phase = game_phase_at_start;
    bool refresh_list = true;  // the next server-list request fetches afresh
    std::string char_name;
    std::array<std::uint32_t, 3> exit_report{12, 0, 0xFFFFFFFFu};  // first value, flag, code
  } session_;

  // The voice policy, for the bridge's whole life: rooms joined and left by the protocol, its
  // finished tools collected by the watch.
  DummyTalk talk_;

  // The watch (launch and watch only).
  boost::asio::steady_timer timer_;
  bool timer_running_ = false;
  std::vector<pid_t> unwatched_;  // earlier games, collected when they end

  // The socket and its connections (socket only, apart from reads of socket_path_ by StartGame).
  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::steady_timer accept_timer_;  // the pause of accepting when descriptors are short
  bool accept_paused_ = false;
  std::string socket_dir_;
  std::string socket_path_;
  std::vector<ConnectionPtr> connections_;
  std::uint32_t next_seq_ = 0;  // seq of our last send
  int depth_ = 0;               // our sends now waiting for their results, nested
};

}  // namespace zun
