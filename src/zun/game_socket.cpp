// The game socket: the private folder and its "window" socket, the connections of the game and
// of other processes of the same user, frames in and out within the socket's limits, and our own
// sends to the game (SendToGame), which serve the game's sends while they wait.
#include "zun/game.hpp"

#include "zun/launcher.hpp"
#include "zun/log.hpp"

#include <boost/asio/post.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zun {
namespace {

// Nested sends (a send answered while waiting for the result of one of ours) deeper than this
// mean a peer that never lets a send finish; its connection is closed.
constexpr int kMaxSendDepth = 32;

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
    if (dash == std::string::npos || dash == 4 || name.size() - dash != 7) continue;
    const std::string pid_text = name.substr(4, dash - 4);
    if (pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid_text == self || pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
    const int fd =
        openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid == getuid()) {
      unlinkat(fd, "window", 0);
      if (unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) == 0) {
        log("removed the stale socket folder %s", name.c_str());
      }
    }
    ::close(fd);
  }
  closedir(dir);
}

}  // namespace

bool GameSide::listen() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime && *runtime ? runtime : "/tmp";
  const std::string prefix = "/zun-" + std::to_string(getpid()) + "-";
  // A socket path must fit sockaddr_un (108 bytes with its terminator).
  if (base.size() + prefix.size() + std::strlen("XXXXXX/window") >= sizeof(sockaddr_un::sun_path)) {
    base = "/tmp";
  }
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
  if (ec) {
    log("cannot listen on %s: %s", socket_path_.c_str(), ec.message().c_str());
    acceptor_.close(ec);
    ::rmdir(socket_dir_.c_str());
    socket_dir_.clear();
    socket_path_.clear();
    return false;
  }
  fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
  accept_next();
  return true;
}

void GameSide::close() {
  boost::system::error_code ec;
  timer_.cancel();
  timer_running_ = false;
  accept_timer_.cancel();
  if (acceptor_.is_open()) acceptor_.close(ec);
  for (const ConnectionPtr& c : std::vector<ConnectionPtr>(connections_)) close_connection(c);
  connections_.clear();
  session_.game_window.reset();
  if (!socket_path_.empty()) {
    ::unlink(socket_path_.c_str());
    ::rmdir(socket_dir_.c_str());
    socket_path_.clear();
    socket_dir_.clear();
  }
}

void GameSide::accept_next() {
  auto conn = std::make_shared<GameConnection>(owner_.io());
  acceptor_.async_accept(conn->socket, [this, conn](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
    namespace errc = boost::system::errc;
    if (ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
        ec == errc::no_buffer_space || ec == errc::not_enough_memory) {
      // The waiting connection stays queued and the socket stays readable: accepting again at
      // once would spin. Pause, and say so once per shortage.
      if (!accept_paused_) {
        log("cannot accept a game connection: %s; trying every %d ms", ec.message().c_str(),
            kAcceptBackoffMs);
      }
      accept_paused_ = true;
      accept_timer_.expires_after(std::chrono::milliseconds(kAcceptBackoffMs));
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
    accept_next();
  });
}

bool GameSide::is_game_connection(const ConnectionPtr& conn) const {
  const std::uint32_t game_pid = started_.game_process_id;
  return conn == session_.game_window ||
         (game_pid != 0 && static_cast<std::uint32_t>(conn->peer_pid) == game_pid);
}

void GameSide::on_accepted(const ConnectionPtr& conn) {
  const int fd = conn->socket.native_handle();
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    // Only processes of the same user may talk to the bridge.
    log("game connection refused: peer uid %u", static_cast<unsigned>(cred.uid));
    boost::system::error_code ec;
    conn->socket.close(ec);
    return;
  }
  conn->peer_pid = cred.pid;
  if (connections_.size() >= kMaxGameConnections) {
    // Make room by closing the oldest connection that is neither the game's nor waited on.
    const auto oldest = std::find_if(
        connections_.begin(), connections_.end(),
        [this](const ConnectionPtr& c) { return !is_game_connection(c) && c->awaited.empty(); });
    if (oldest == connections_.end()) {
      log("too many game connections; refused pid %d", static_cast<int>(conn->peer_pid));
      boost::system::error_code ec;
      conn->socket.close(ec);
      return;
    }
    log("too many game connections; closed the oldest, of pid %d",
        static_cast<int>((*oldest)->peer_pid));
    close_connection(ConnectionPtr(*oldest));
  }
  connections_.push_back(conn);
  watch_readable(conn);
}

void GameSide::watch_readable(const ConnectionPtr& conn) {
  conn->socket.async_wait(boost::asio::socket_base::wait_read,
                          [this, conn](const boost::system::error_code& ec) {
                            if (ec || conn->closed) return;
                            read_available(conn);
                            process_frames(conn);
                            if (!conn->closed) watch_readable(conn);
                          });
}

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
    if (conn->reader.buffered() > kMaxFramePayload + kFrameHeaderSize) return;
    const ssize_t n = ::recv(conn->socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      conn->reader.append(buffer, static_cast<std::size_t>(n));
      while (buffered_bytes() > kMaxBufferedBytes) {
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
          if (!victim) break;
        }
        log("game connections buffer too much; closed the connection of pid %d",
            static_cast<int>(victim->peer_pid));
        close_connection(victim);
        if (victim == conn) return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    conn->eof = true;  // end of stream or an error
    return;
  }
}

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
    if (header.kind == kFrameResult) {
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
  if (conn->eof && !conn->closed && conn->reader.buffered() < kFrameHeaderSize) {
    close_connection(conn);
  } else if (conn->eof && !conn->closed) {
    FrameHeader h;
    std::string p;
    if (conn->reader.next(h, p) == FrameReader::Status::need_more) close_connection(conn);
  }
}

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
    if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
    return;
  }
  if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (conns[i]->closed) continue;
    if (fds[i].revents & POLLOUT) flush(conns[i]);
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
      kMaxQueuedOutput + (is_game_connection(conn) ? kMaxFramePayload + kFrameHeaderSize : 0);
  if (waiting > 0 && waiting + frame.size() > limit) {
    log("game connection of pid %d does not read; closed", static_cast<int>(conn->peer_pid));
    close_connection(conn);
    return false;
  }
  conn->out.append(frame);
  // With bytes already waiting the socket is full: they go when it is writable.
  if (waiting == 0) flush(conn);
  return !conn->closed;
}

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
    close_connection(conn);
    return;
  }
  if (conn->closed) return;
  if (conn->queued() == 0) {
    conn->out.clear();
    conn->out_start = 0;
    return;
  }
  if (conn->out_start > 65536 && conn->out_start * 2 > conn->out.size()) {
    conn->out.erase(0, conn->out_start);
    conn->out_start = 0;
  }
  if (conn->write_armed) return;
  conn->write_armed = true;
  conn->socket.async_wait(boost::asio::socket_base::wait_write,
                          [this, conn](const boost::system::error_code& ec) {
                            conn->write_armed = false;
                            if (ec || conn->closed) return;
                            flush(conn);
                          });
}

void GameSide::reply_result(const ConnectionPtr& conn, std::uint32_t seq) {
  if (conn->closed) return;
  std::string result;
  put_u32(result, 1);
  write_frame(conn, encode_frame(kFrameResult, seq, 0, result));
}

bool GameSide::SendToGame(std::uint32_t id, std::string_view payload) {
  const ConnectionPtr conn = session_.game_window;
  if (!conn || conn->closed) return false;
  if (depth_ >= kMaxSendDepth) {
    log("sends nested too deep; closing the game connection");
    close_connection(conn);
    return false;
  }
  const std::uint32_t seq = ++next_seq_;
  conn->awaited.insert(seq);
  ++depth_;
  bool ok = write_frame(conn, encode_frame(kFrameSend, seq, id, payload));
  while (ok && !conn->arrived.count(seq)) {
    if (conn->closed) {
      ok = false;
      break;
    }
    pump(100);
  }
  --depth_;
  conn->awaited.erase(seq);
  conn->arrived.erase(seq);
  return ok && !conn->closed;
}

}  // namespace zun
