/*
 * Runs the game side of the launcher. It starts the game executable with LAUNCHER_WINDOW naming a
 * Unix socket in a private folder, accepts connections from processes of the same user, and
 * exchanges framed messages with them. Input is read without blocking into each connection's
 * reader, then handed to OnCopyData and handle_message, and every send frame gets a result frame
 * back. SendToGame writes a send frame and polls every connection through pump until its result
 * arrives, so sends can nest (depth_). A periodic timer reaps child processes and, once the game
 * has ended, reports its exit to the owner through GameEnd.
 */
#include "zun/game.hpp"

#include "zun/launcher.hpp"
#include "zun/log.hpp"
#include "zun/text.hpp"

#include <boost/asio/post.hpp>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace zun {
namespace {

// How often on_timer runs, through start_watch, to reap children and check whether the game has
// ended.
constexpr int watch_period_ms = 500;
// Nested sends (a send answered while waiting for the result of one of ours) deeper than this
// mean a peer that never lets a send finish; its connection is closed.
constexpr int max_send_depth = 32;

// errno → the Windows error value the page expects for a failed start.
std::uint32_t windows_error(int err) {
  // Any errno not listed maps to 31; e.g. ENOENT from posix_spawn, when no executable is at the
  // path, gives 2.
  switch (err) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case ENOMEM: return 8;
    case ENOEXEC: return 193;  // not a valid application
    case ETXTBSY: return 32;
    case ENAMETOOLONG: return 206;
    case E2BIG: return 87;
    case ELOOP: return 1921;
    default: return 31;
  }
}

// Every backslash becomes a slash, e.g. "bin\g" becomes "bin/g", before the path is joined with
// game_root.
std::string to_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The launcher names its game root in LAUNCHER_GAME_ROOT (it differs from the library's own
// place in a system install); without it, the parent of the library's folder.
std::string library_game_root() {
  // Only an absolute value counts; an empty or relative one falls back to the library's location.
  if (const char* root = std::getenv("LAUNCHER_GAME_ROOT"); root && *root == '/') return root;
  Dl_info info{};
  // dladdr on a function of this library yields the library's own file, and canonical resolves
  // links; e.g. /opt/g/lib/libzun.so gives the root /opt/g.
  if (dladdr(reinterpret_cast<void*>(&library_game_root), &info) && info.dli_fname) {
    std::error_code ec;
    const auto file = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) return file.parent_path().parent_path().string();
  }
  // Last resort when the library's path cannot be resolved.
  return std::filesystem::current_path().string();
}

}  // namespace

// --- voice -------------------------------------------------------------------------------

bool process_running(const std::string& name) {
  // Compares the first line of each process's comm file with name exactly; comm holds at most 15
  // characters of the command name, so a longer name never matches.
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    // Non-numeric entries of /proc are not processes.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // A process that ends before its comm is opened leaves nothing to read; getline then fails and
    // it is skipped.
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

// Whether the voice client runs is sampled once, at construction; one started later is not
// noticed.
DummyTalk::DummyTalk() : voice_present(process_running("TeamSpeak")) {}

DummyTalk::~DummyTalk() { reap(); }

bool DummyTalk::MakeRoom(const std::string&) { return true; }

// Refuses when no voice client was found or a room is already joined; handle_message then sends
// LG_JOIN_ROOM to the game.
bool DummyTalk::JoinRoom(const std::string& room, const std::string&) {
  if (!voice_present || !current_room.empty()) return false;
  current_room = room;
  run_tool({"connect", std::string("TeamSpeak://") + voice_host + ":" + current_room});
  return true;
}

bool DummyTalk::LeaveRoom() {
  if (!voice_present || current_room.empty()) return false;
  run_tool({"disconnect"});
  current_room.clear();
  return true;
}

// Reaps finished earlier runs first, so children_ keeps only tools that may still be running.
void DummyTalk::run_tool(const std::vector<std::string>& parameters) {
  reap();
  std::vector<char*> argv;
  std::string tool = "tsControl";
  argv.push_back(tool.data());
  std::string joined;
  // argv needs writable char pointers, so the parameters are copied into strings that live until
  // posix_spawnp returns.
  std::vector<std::string> copies = parameters;
  for (std::string& p : copies) {
    argv.push_back(p.data());
    if (!joined.empty()) joined += ' ';
    joined += p;
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors from 3 up are closed in the child, so the tool inherits no socket of the launcher.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // posix_spawnp looks the tool up in PATH and returns an errno value, 0 on success.
  const int rc = posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) children_.push_back(pid);
  // The tool's outcome is only logged: a join counts as done even when it did not start.
  log("Shell execute %s %x", loggable(joined).c_str(), static_cast<unsigned>(rc));
}

void DummyTalk::reap() {
  // waitpid with WNOHANG returns 0 while a child still runs; any other result, its pid or -1 when
  // it is no child of ours, drops it, so ended tools are collected without blocking.
  std::erase_if(children_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

// --- the socket --------------------------------------------------------------------------

namespace {

// Socket folders are named "zun-<pid>-XXXXXX" after the process that made them. Those of ours
// whose process is gone (a crash, a kill) are removed: the "window" socket inside, then the
// folder. Anything that is not plainly such a folder of ours stays.
void remove_stale_socket_folders(const std::string& base) {
  DIR* dir = opendir(base.c_str());
  if (!dir) return;
  const std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("zun-", 0) != 0) continue;
    const std::size_t dash = name.find('-', 4);
    // Accepts only "zun-", digits, a dash and exactly six more characters (mkdtemp's suffix): the
    // dash plus six makes 7. E.g. "zun-123-abcDEF" gives pid text "123".
    if (dash == std::string::npos || dash == 4 || name.size() - dash != 7) continue;
    const std::string pid_text = name.substr(4, dash - 4);
    // At most nine digits keeps the value within the range of stol and pid_t.
    if (pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // Skips our own folders, and any whose process exists or whose check fails with something
    // other than ESRCH, such as EPERM for a process of another user.
    if (pid_text == self || pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
    // O_NOFOLLOW refuses a symbolic link in place of the folder, and the descriptor lets the owner
    // be checked on the folder itself.
    const int fd =
        openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid == getuid()) {
      unlinkat(fd, "window", 0);
      // The removal fails, and the folder stays, when anything besides the socket is left in it.
      if (unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) == 0) {
        log("removed the stale socket folder %s", name.c_str());
      }
    }
    ::close(fd);
  }
  closedir(dir);
}

}  // namespace

// game_root is fixed here from the environment or the library's location; the acceptor and both
// timers run on the owner's io context.
GameSide::GameSide(CLauncher& owner)
    : game_root(library_game_root()),
      owner_(owner),
      acceptor_(owner.io()),
      timer_(owner.io()),
      accept_timer_(owner.io()) {}

GameSide::~GameSide() { close(); }

// mkdtemp makes the folder with mode 0700, so only this user can reach the "window" socket inside;
// StartGame passes its path to the game in LAUNCHER_WINDOW.
bool GameSide::listen() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime && *runtime ? runtime : "/tmp";
  const std::string prefix = "/zun-" + std::to_string(getpid()) + "-";
  // A socket path must fit sockaddr_un (108 bytes with its terminator).
  if (base.size() + prefix.size() + std::strlen("XXXXXX/window") >= sizeof(sockaddr_un::sun_path)) {
    base = "/tmp";
  }
  // Cleaning up before mkdtemp keeps the folders left by ended launchers from piling up in base.
  remove_stale_socket_folders(base);
  std::string templ = base + prefix + "XXXXXX";
  if (!mkdtemp(templ.data())) {
    log("cannot make the game socket folder in %s: %s", base.c_str(), std::strerror(errno));
    return false;
  }
  socket_dir_ = templ;
  socket_path_ = socket_dir_ + "/window";
  boost::system::error_code ec;
  const boost::asio::local::stream_protocol::endpoint endpoint(socket_path_);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
  // On any failure the folder is removed again and both paths are cleared, so close has nothing
  // left to unlink.
  if (ec) {
    log("cannot listen on %s: %s", socket_path_.c_str(), ec.message().c_str());
    acceptor_.close(ec);
    ::rmdir(socket_dir_.c_str());
    socket_dir_.clear();
    socket_path_.clear();
    return false;
  }
  // Marks the listening descriptor close-on-exec, so a program this process execs does not inherit
  // it.
  fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
  accept_next();
  return true;
}

// Can run more than once: timers are cancelled, the acceptor is closed only while open, and the
// socket files are removed only while their paths are set.
void GameSide::close() {
  boost::system::error_code ec;
  timer_.cancel();
  timer_running_ = false;
  accept_timer_.cancel();
  if (acceptor_.is_open()) acceptor_.close(ec);
  // Iterates over a copy, because close_connection erases from connections_.
  for (const ConnectionPtr& c : std::vector<ConnectionPtr>(connections_)) close_connection(c);
  connections_.clear();
  game_window.reset();
  if (!socket_path_.empty()) {
    ::unlink(socket_path_.c_str());
    ::rmdir(socket_dir_.c_str());
    socket_path_.clear();
    socket_dir_.clear();
  }
}

// Each accept gets a new connection object, which the handler holds by shared_ptr until it runs;
// every path of the handler except a stop or a pause arms the next accept.
void GameSide::accept_next() {
  auto conn = std::make_shared<GameConnection>(owner_.io());
  acceptor_.async_accept(conn->socket, [this, conn](const boost::system::error_code& ec) {
    // close cancels the accept; a closed acceptor ends the chain.
    if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
    namespace errc = boost::system::errc;
    if (ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
        ec == errc::no_buffer_space || ec == errc::not_enough_memory) {
      // The waiting connection stays queued and the socket stays readable: accepting again at
      // once would spin. Pause, and say so once per shortage.
      if (!accept_paused_) {
        log("cannot accept a game connection: %s; trying every %d ms", ec.message().c_str(),
            accept_backoff_ms);
      }
      accept_paused_ = true;
      accept_timer_.expires_after(std::chrono::milliseconds(accept_backoff_ms));
      accept_timer_.async_wait([this](const boost::system::error_code& timer_ec) {
        if (timer_ec || !acceptor_.is_open()) return;
        accept_next();
      });
      return;
    }
    if (!ec) {
      if (accept_paused_) log("accepting game connections again");
      accept_paused_ = false;
      on_accepted(conn);
    }
    // Other accept errors drop that connection and go on accepting.
    accept_next();
  });
}

// Before game_window is known, a connection from the game's pid already counts as the game's.
bool GameSide::is_game_connection(const ConnectionPtr& conn) const {
  return conn == game_window ||
         (game_process_id != 0 && static_cast<std::uint32_t>(conn->peer_pid) == game_process_id);
}

void GameSide::on_accepted(const ConnectionPtr& conn) {
  const int fd = conn->socket.native_handle();
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the uid and pid of the connecting process; a failed query is refused like a
  // foreign uid.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    // Only processes of the same user may talk to the bridge.
    log("game connection refused: peer uid %u", static_cast<unsigned>(cred.uid));
    boost::system::error_code ec;
    conn->socket.close(ec);
    return;
  }
  conn->peer_pid = cred.pid;
  if (connections_.size() >= max_game_connections) {
    // Make room by closing the oldest connection that is neither the game's nor waited on.
    const auto oldest =
        std::find_if(connections_.begin(), connections_.end(), [this](const ConnectionPtr& c) {
          // awaited is not empty while a SendToGame waits for a result on that connection.
          return !is_game_connection(c) && c->awaited.empty();
        });
    if (oldest == connections_.end()) {
      log("too many game connections; refused pid %d", static_cast<int>(conn->peer_pid));
      boost::system::error_code ec;
      conn->socket.close(ec);
      return;
    }
    log("too many game connections; closed the oldest, of pid %d",
        static_cast<int>((*oldest)->peer_pid));
    // A new pointer is passed because close_connection erases the element that oldest refers to.
    close_connection(ConnectionPtr(*oldest));
  }
  connections_.push_back(conn);
  watch_readable(conn);
}

// Waits for readability without reading; read_available then drains the socket, and the wait is
// armed again after each batch unless the connection was closed.
void GameSide::watch_readable(const ConnectionPtr& conn) {
  conn->socket.async_wait(boost::asio::socket_base::wait_read,
                          [this, conn](const boost::system::error_code& ec) {
                            if (ec || conn->closed) return;
                            read_available(conn);
                            process_frames(conn);
                            if (!conn->closed) watch_readable(conn);
                          });
}

// Unread input plus unsent output over all connections; read_available keeps it under
// max_buffered_bytes.
std::size_t GameSide::buffered_bytes() const {
  std::size_t total = 0;
  for (const ConnectionPtr& c : connections_) total += c->reader.buffered() + c->queued();
  return total;
}

void GameSide::read_available(const ConnectionPtr& conn) {
  if (conn->closed || conn->eof) return;
  char buffer[65536];
  for (;;) {
    // A peer that keeps sending while we wait for it to read stops being read at one frame's
    // worth of buffered data.
    if (conn->reader.buffered() > max_frame_payload + frame_header_size) return;
    const ssize_t n = ::recv(conn->socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      conn->reader.append(buffer, static_cast<std::size_t>(n));
      // While the total over all connections is above the limit, one connection is closed: the
      // reading one, unless it is the game's.
      while (buffered_bytes() > max_buffered_bytes) {
        ConnectionPtr victim = conn;
        if (is_game_connection(conn)) {
          // The game's own data stays; the connection holding most of the rest goes.
          victim.reset();
          for (const ConnectionPtr& c : connections_) {
            if (c != conn && (!victim || c->reader.buffered() + c->queued() >
                                             victim->reader.buffered() + victim->queued())) {
              victim = c;
            }
          }
          // Only the game's connection is left: its data stays even above the limit.
          if (!victim) break;
        }
        log("game connections buffer too much; closed the connection of pid %d",
            static_cast<int>(victim->peer_pid));
        close_connection(victim);
        // Closing the reading connection ends this read; otherwise the total is checked again.
        if (victim == conn) return;
      }
      // Reading goes on until recv would block, so one readiness event drains the socket.
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    conn->eof = true;  // end of stream or an error
    return;
  }
}

// Handles the complete frames in the reader in order. A result marks its seq as arrived; any other
// kind goes to OnCopyData, which may call SendToGame and so come back here through pump.
void GameSide::process_frames(const ConnectionPtr& conn) {
  FrameHeader header;
  std::string payload;
  while (!conn->closed) {
    const FrameReader::Status status = conn->reader.next(header, payload);
    if (status == FrameReader::Status::need_more) break;
    if (status == FrameReader::Status::bad) {
      log("bad frame from pid %d: kind %u, size %u", static_cast<int>(conn->peer_pid), header.kind,
          header.size);
      close_connection(conn);
      return;
    }
    if (header.kind == frame_result) {
      // A result for a seq nobody waits for breaks the protocol and closes the connection.
      if (!conn->awaited.count(header.seq)) {
        log("result with unknown seq %u from pid %d", header.seq, static_cast<int>(conn->peer_pid));
        close_connection(conn);
        return;
      }
      conn->arrived.insert(header.seq);
      if (depth_ > 0) {
        // A send of ours is waiting: let it finish before the frames behind this result are
        // handled, as they were sent after the game saw our message. Whatever stays buffered
        // is handled by the enclosing loop, or by the task posted here.
        boost::asio::post(owner_.io(), [this, conn] { process_frames(conn); });
        return;
      }
      continue;
    }
    OnCopyData(conn, header.id, header.seq, payload);
  }
  // After end of stream no more bytes can complete a partial frame, so the connection is closed
  // once no whole frame is left.
  if (conn->eof && !conn->closed && conn->reader.buffered() < frame_header_size) {
    close_connection(conn);
  } else if (conn->eof && !conn->closed) {
    FrameHeader h;
    std::string p;
    if (conn->reader.next(h, p) == FrameReader::Status::need_more) close_connection(conn);
  }
}

// closed makes this run once; handlers still holding the pointer see closed and stop.
void GameSide::close_connection(const ConnectionPtr& conn) {
  if (conn->closed) return;
  conn->closed = true;
  boost::system::error_code ec;
  conn->socket.close(ec);
  // The buffers go now, not when the last handler holding the connection has run.
  conn->reader = FrameReader();
  std::string().swap(conn->out);
  conn->out_start = 0;
  std::erase(connections_, conn);
}

// Blocking counterpart of the asio handlers, used while SendToGame waits: it first handles frames
// already buffered, then polls every connection for input, and for output when bytes are queued,
// for up to timeout_ms.
void GameSide::pump(int timeout_ms) {
  std::vector<ConnectionPtr> conns = connections_;
  for (const ConnectionPtr& c : conns) process_frames(c);
  conns = connections_;
  std::vector<pollfd> fds;
  for (const ConnectionPtr& c : conns) {
    const short events = static_cast<short>(POLLIN | (c->queued() > 0 ? POLLOUT : 0));
    fds.push_back({c->socket.native_handle(), events, 0});
  }
  if (fds.empty()) {
    // With no connection it still sleeps for the timeout, so a caller waiting in a loop does not
    // spin.
    if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
    return;
  }
  if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A connection closed while another was handled is skipped.
    if (conns[i]->closed) continue;
    if (fds[i].revents & POLLOUT) flush(conns[i]);
    // Any event other than writability, such as input, hangup or error, leads to a read; a hangup
    // makes recv return 0, which marks eof.
    if ((fds[i].revents & ~POLLOUT) == 0) continue;
    read_available(conns[i]);
    process_frames(conns[i]);
  }
}

bool GameSide::write_frame(const ConnectionPtr& conn, const std::string& frame) {
  if (conn->closed) return false;
  const std::size_t waiting = conn->queued();
  // The game's own connection may in addition hold one frame of any size (a large server list
  // it is still reading); other peers only ever get results.
  const std::size_t limit =
      max_queued_output + (is_game_connection(conn) ? max_frame_payload + frame_header_size : 0);
  // A frame always goes into an empty queue, whatever its size; only a peer with bytes still
  // waiting is judged. E.g. a non-game peer with 10 bytes waiting is closed when the new frame is
  // larger than max_queued_output minus 10.
  if (waiting > 0 && waiting + frame.size() > limit) {
    log("game connection of pid %d does not read; closed", static_cast<int>(conn->peer_pid));
    close_connection(conn);
    return false;
  }
  conn->out.append(frame);
  // With bytes already waiting the socket is full: they go when it is writable.
  if (waiting == 0) flush(conn);
  // flush can close the connection on a send error, which makes the result false.
  return !conn->closed;
}

// Sends what the socket takes without blocking; the rest waits behind out_start, and a single
// write wait is armed to go on.
void GameSide::flush(const ConnectionPtr& conn) {
  while (!conn->closed && conn->queued() > 0) {
    const ssize_t n = ::send(conn->socket.native_handle(), conn->out.data() + conn->out_start,
                             conn->queued(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      conn->out_start += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Any other result, an error or 0, closes the connection; MSG_NOSIGNAL keeps a peer that has
    // closed from raising SIGPIPE.
    close_connection(conn);
    return;
  }
  if (conn->closed) return;
  if (conn->queued() == 0) {
    conn->out.clear();
    conn->out_start = 0;
    return;
  }
  // Sent bytes are erased from the front only past 64 KiB and over half the buffer, which bounds
  // the copying. E.g. with 120000 of 200000 bytes sent, those 120000 are erased.
  if (conn->out_start > 65536 && conn->out_start * 2 > conn->out.size()) {
    conn->out.erase(0, conn->out_start);
    conn->out_start = 0;
  }
  // At most one write wait per connection; its handler resets write_armed before flushing again.
  if (conn->write_armed) return;
  conn->write_armed = true;
  conn->socket.async_wait(boost::asio::socket_base::wait_write,
                          [this, conn](const boost::system::error_code& ec) {
                            conn->write_armed = false;
                            if (ec || conn->closed) return;
                            flush(conn);
                          });
}

// Every handled send frame gets a result frame with the same seq and a 4-byte payload of 1, which
// ends the sender's wait.
void GameSide::reply_result(const ConnectionPtr& conn, std::uint32_t seq) {
  if (conn->closed) return;
  std::string result;
  put_u32(result, 1);
  write_frame(conn, encode_frame(frame_result, seq, 0, result));
}

// Sends with a fresh seq, then pumps in 100 ms slices until the result arrives or the connection
// closes. Frames arriving meanwhile are handled, so a send of the game's can start nested sends of
// ours; depth_ counts them.
bool GameSide::SendToGame(std::uint32_t id, std::string_view payload) {
  // The local pointer keeps the connection alive even if game_window is reset during the wait.
  const ConnectionPtr conn = game_window;
  if (!conn || conn->closed) return false;
  if (depth_ >= max_send_depth) {
    log("sends nested too deep; closing the game connection");
    close_connection(conn);
    return false;
  }
  const std::uint32_t seq = ++next_seq_;
  // Registered before the write, so a result arriving during pump is accepted by process_frames.
  conn->awaited.insert(seq);
  ++depth_;
  bool ok = write_frame(conn, encode_frame(frame_send, seq, id, payload));
  while (ok && !conn->arrived.count(seq)) {
    if (conn->closed) {
      ok = false;
      break;
    }
    pump(100);
  }
  --depth_;
  // Both sets drop this seq, so a late second result for it is refused as unknown.
  conn->awaited.erase(seq);
  conn->arrived.erase(seq);
  return ok && !conn->closed;
}

// --- game start and watch ----------------------------------------------------------------

bool GameSide::process_ended(pid_t pid) {
  // True once the child is reaped, or when it is no child of ours (ECHILD); any other waitpid
  // error counts as still running.
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// Resets the state of the previous game, then spawns the executable directly, without a shell, in
// game_root with LAUNCHER_WINDOW set to the socket path.
bool GameSide::StartGame(const std::string& language) {
  // A previous game still tracked moves to unwatched_, so on_timer reaps it without reporting its
  // end.
  if (game_process) unwatched_.push_back(game_process);
  game_process = 0;
  game_window.reset();
  last_message_id = 0;
  game_process_id = 0;
  start_error = 0;
  game_phase = 0;
  refresh_list = true;
  char_name.clear();
  // A third field of 0xFFFFFFFF marks that no exit report has arrived, which on_timer turns into
  // code 65535.
  exit_report = {12, 0, 0xFFFFFFFFu};

  // A relative exe_path is resolved against game_root; e.g. "bin\g" becomes game_root + "/bin/g".
  std::string path = to_slashes(exe_path);
  if (!path.empty() && path.front() != '/') path = game_root + "/" + path;
  // The logged line shows exe_path as given, quoted; the argv below uses the resolved path.
  std::string command_line = "\"" + exe_path + "\"";
  if (!language.empty()) command_line += " -LANGUAGEEXT=" + language;
  log("%s", loggable(command_line).c_str());

  std::string language_arg = "-LANGUAGEEXT=" + language;
  std::vector<char*> argv{path.data()};
  if (!language.empty()) argv.push_back(language_arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  // The environment is copied without any inherited LAUNCHER_WINDOW, so the game sees exactly one,
  // naming this socket.
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "LAUNCHER_WINDOW=", 16) != 0) env_store.emplace_back(*e);
  }
  env_store.push_back("LAUNCHER_WINDOW=" + socket_path_);
  std::vector<char*> envp;
  for (std::string& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, game_root.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no handles are inherited
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no signal blocked and every signal at its default action, whatever this
  // process blocks or ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the errno value, kept as the Windows error value for the page.
  if (rc != 0) {
    start_error = windows_error(rc);
    return false;
  }
  game_process = pid;
  game_process_id = static_cast<std::uint32_t>(pid);
  return true;
}

// One-shot timer, armed again by on_timer while the game runs; timer_running_ lets close stop a
// tick already queued.
void GameSide::start_watch() {
  timer_running_ = true;
  timer_.expires_after(std::chrono::milliseconds(watch_period_ms));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || !timer_running_) return;
    on_timer();
  });
}

void GameSide::on_timer() {
  std::erase_if(unwatched_, [this](pid_t pid) { return process_ended(pid); });
  talk.reap();
  // Still running: checked again after watch_period_ms.
  if (game_process && !process_ended(game_process)) {
    start_watch();
    return;
  }
  // Handle what the game sent before it ended (its exit report) before judging its end.
  pump(0);
  if (game_process) {
    game_process = 0;
    game_process_id = 0;
    game_window.reset();
  }
  log("Game terminated");
  timer_running_ = false;
  std::uint16_t code = 0;
  std::uint32_t detail = 0;
  const std::uint32_t reported = exit_report[2];
  // No exit report arrived: code 65535, with the id of the last message as detail.
  if (reported == 0xFFFFFFFFu) {
    code = 65535;
    detail = last_message_id;
  } else {
    // Otherwise the code is the low 16 bits of the report when its second field is nonzero, and
    // the detail its high 16 bits only when the top bit is set. E.g. {12, 1, 0x80050003} gives
    // code 3 and detail 0x8005.
    code = exit_report[1] != 0 ? static_cast<std::uint16_t>(reported & 0xFFFF) : 0;
    detail = (reported & 0x80000000u) ? reported >> 16 : 0;
  }
  owner_.GameEnd(code, detail);
}

// --- the message protocol ----------------------------------------------------------------

namespace {

// True: the result goes out before handle_message runs, so the sender's wait ends first; false:
// after it, so the sender waits until the handling, including any SendToGame, is done.
bool acknowledged_early(std::uint32_t id) {
  switch (id) {
    case GL_REQUEST_ARBITER:
    case GL_VALUE_PAIR:
    case GL_TEXT_PAIR:
      return true;
    case GL_INIT:
    case GL_EXIT_CODE:
    case GL_EXIT_CRASH:
      return false;
    default:
      break;
  }
  if (id >= 1000) return true;  // game events
  switch (id) {
    case GL_REQUEST_USER_ID:
    case GL_REQUEST_TICKET:
    case GL_CHAR_NAME:
    case GL_MAKE_ROOM:
    case GL_JOIN_ROOM:
    case GL_LEAVE_ROOM:
    case GL_APPLY_VOL:
    case GL_APPLY_MIC:
    case GL_SET_VOL:
    case GL_SET_MIC:
    case GL_SILENCE_USER:
    case GL_OPEN_POPUP:
    case GL_OPEN_WEBPAGE:
      return false;
    default:
      return true;  // unknown ids below 1000 are acknowledged and ignored
  }
}

}  // namespace

void GameSide::OnCopyData(const ConnectionPtr& conn, std::uint32_t id, std::uint32_t seq,
                          const std::string& payload) {
  // Exit reports are taken from any connection of the same user; other messages only from the
  // game's connection.
  bool accepted = id == GL_EXIT_CODE || id == GL_EXIT_CRASH;
  if (!accepted) {
    accepted = game_window ? conn == game_window
                           : game_process_id != 0 && static_cast<std::uint32_t>(conn->peer_pid) == game_process_id;
  }
  if (!accepted) {
    reply_result(conn, seq);  // dropped without a log line; the sender's wait still ends
    return;
  }
  // Only the game's own process becomes the game's window (an exit report from a helper
  // process must not take the game's place).
  if (game_process && !game_window &&
      static_cast<std::uint32_t>(conn->peer_pid) == game_process_id) {
    game_window = conn;
  }
  // Becomes the end report's detail when the game sends no exit report.
  last_message_id = id;
  log("CLIENT MESSAGE [%u]", id);
  const bool early = acknowledged_early(id);
  // Exactly one result is sent for each accepted message, before or after handling.
  if (early) reply_result(conn, seq);
  handle_message(id, payload);
  if (!early) reply_result(conn, seq);
}

void GameSide::handle_message(std::uint32_t id, const std::string& payload) {
  const std::size_t size = payload.size();
  switch (id) {
    case GL_REQUEST_USER_ID:
      GetUserId();
      return;
    case GL_REQUEST_TICKET:
      log("GL_REQUEST_TICKET");
      GetTicket();
      log("LG_REQUEST_TICKET");
      // Sent even when GetTicket got no answer: the game then gets whatever ticket was kept
      // before, possibly empty.
      SendToGame(LG_REQUEST_TICKET, owner_.ticket);
      return;
    case GL_REQUEST_ARBITER:
      arbiter(payload);
      return;
    case GL_CHAR_NAME:
      // An empty payload clears the name.
      if (size > 0) {
        char_name = from_utf16le(payload);
        log("CharName changed [%s]", loggable(char_name).c_str());
      } else {
        char_name.clear();
      }
      return;
    case GL_MAKE_ROOM:
      talk.MakeRoom(char_name);
      return;
    case GL_JOIN_ROOM:
      // A refused join (no voice client, or a room already joined) is reported to the game with an
      // empty LG_JOIN_ROOM.
      if (!talk.JoinRoom(sanitize_utf8(payload), char_name)) {
        log("GL_JOIN_ROOM");
        SendToGame(LG_JOIN_ROOM);
      }
      return;
    case GL_LEAVE_ROOM:
      log("GL_LEAVE_ROOM");
      if (!talk.LeaveRoom()) SendToGame(LG_LEAVE_ROOM);
      return;
    case GL_APPLY_VOL:
    case GL_APPLY_MIC:
      return;
    case GL_SET_VOL:
      log("GL_SET_VOL");
      if (size != 4) log("invalid set vol size : %d", static_cast<int>(size));
      return;
    case GL_SET_MIC:
      log("GL_SET_MIC");
      if (size != 4) log("invalid set mic size : %d", static_cast<int>(size));
      return;
    case GL_SILENCE_USER:
      log("GL_SILENCE_USER");
      return;
    case GL_OPEN_POPUP:
      // The payload must be exactly the 4-byte page id.
      if (size == 4) {
        OpenPopup(static_cast<std::int32_t>(get_u32(payload)));
      } else {
        log("invalid page id size : %d", static_cast<int>(size));
      }
      return;
    case GL_OPEN_WEBPAGE: {
      if (size < 4) {
        log("invalid page id size : %d", static_cast<int>(size));
        return;
      }
      const auto page_id = static_cast<std::int32_t>(get_u32(payload));
      std::string url, cookie;
      // The bytes after the 4-byte id are UTF-16LE text.
      OpenWebpage(page_id, from_utf16le(std::string_view(payload).substr(4)), url, cookie);
      std::string reply;
      put_u32(reply, static_cast<std::uint32_t>(page_id));
      // Reply: the 4-byte id, "url|cookie" as UTF-16LE, then a 2-byte terminator; the cookie is
      // always empty here, so the text is e.g. "u|".
      reply += utf16le_bytes(url + "|" + cookie);
      reply.append(2, '\0');
      SendToGame(LG_OPEN_WEBPAGE, reply);
      return;
    }
    case GL_INIT:
      if (size != 520) log("invalid init data size : %d", static_cast<int>(size));
      return;
    case GL_EXIT_CODE:
      // Three 4-byte fields, kept whole for on_timer; any other size leaves the previous report.
      if (size == 12) {
        exit_report = {get_u32(payload, 0), get_u32(payload, 4), get_u32(payload, 8)};
        log("GameExitcode %x", exit_report[2]);
      } else {
        log("invalid exit code size : %d", static_cast<int>(size));
      }
      return;
    case GL_EXIT_CRASH:
      log("GameExitCrash");
      return;
    case GL_VALUE_PAIR:
    case GL_TEXT_PAIR:
      return;
    default:
      break;
  }
  if (id < 1000 || id == 0xFFFFFFFFu) return;  // not a message of the protocol: ignored
  // Event 1006 asks for a fresh server list on the next arbiter request.
  if (id == 1006) refresh_list = true;
  GameEvent(id);
  update_phase(id);
}

// Maps four event ids to phases 1 to 4; other ids leave the phase. Leaving phase 1 asks for a
// fresh server list, leaving phase 4 leaves the voice room.
void GameSide::update_phase(std::uint32_t id) {
  int phase = game_phase;
  switch (id) {
    case 1002: phase = 1; break;
    case 1004: phase = 2; break;
    case 1009: phase = 3; break;
    case 1012: phase = 4; break;
    default: return;
  }
  if (phase == game_phase) return;
  if (game_phase == 1) refresh_list = true;
  if (game_phase == 4) talk.LeaveRoom();
  game_phase = phase;
}

void GameSide::GetUserId() {
  if (!owner_.user_id.empty()) {
    log("user id : %s", loggable(owner_.user_id).c_str());
    SendToGame(LG_REQUEST_USER_ID, utf16le_bytes(owner_.user_id));
  } else {
    SendToGame(LG_REQUEST_USER_ID);
  }
}

// Asks the page and waits for its answer; an empty answer keeps the previous ticket.
void GameSide::GetTicket() {
  const std::string answer = owner_.page().ask("l2w_getOTP");
  if (!answer.empty()) {
    owner_.ticket = answer;
    // The ticket is a login secret: its value stays out of the log.
    log("Ticket acquired [%d bytes]", static_cast<int>(answer.size()));
  }
  log("ticket data length [%d]", static_cast<int>(owner_.ticket.size()));
}

// The column comes from a 4-byte payload, else 0; a negative column forces a fresh list and
// becomes 0. refresh_list stays set until a send of the list succeeds.
void GameSide::arbiter(const std::string& payload) {
  auto column = payload.size() == 4 ? static_cast<std::int32_t>(get_u32(payload)) : 0;
  log("GL_REQUEST_ARBITER [%d]", column);
  if (column < 0) {
    refresh_list = true;
    column = 0;
  }
  const std::string bytes = owner_.server_list.build_arbiter(
      column, refresh_list, [this] { return sanitize_utf8(owner_.page().ask("l2w_getUserCharCnt")); });
  // The list is built even without a game; it is sent only while the game runs and its window is
  // known.
  if (!game_process) return;
  if (process_ended(game_process)) {
    game_process = 0;
    game_process_id = 0;
    game_window.reset();
    return;
  }
  if (game_window) {
    log("LG_REQUEST_ARBITER");
    if (SendToGame(LG_REQUEST_ARBITER, bytes)) refresh_list = false;
  }
}

void GameSide::GameEvent(std::uint32_t id) {
  // These four events are neither logged nor passed to the page.
  if (id == 1000 || id == 1001 || id == 1020 || id == 1021) return;
  log("GameEvent : %u", id);
  owner_.page().ask("l2w_gameEvent", {Page::number(id)});
}

void GameSide::OpenPopup(std::int32_t id) {
  log("OpenPopup : %d", id);
  owner_.page().ask("l2w_openPopup", {Page::number(id)});
}

// The page's answer becomes the url; cookie always comes back empty.
void GameSide::OpenWebpage(std::int32_t id, const std::string& text, std::string& url,
                           std::string& cookie) {
  log("OpenWebpage in game %d (%s)", id, loggable(text).c_str());
  const std::string answer =
      sanitize_utf8(owner_.page().ask("l2w_getWebLinkUrl", {Page::number(id), Page::text(text)}));
  url.clear();
  cookie.clear();
  if (!answer.empty()) {
    url = answer;
    log("OpenWebpage url : %s, cookie : %s", loggable(url).c_str(), loggable(cookie).c_str());
  } else {
    log("FAILED %s", "l2w_getWebLinkUrl");
  }
}

}  // namespace zun
