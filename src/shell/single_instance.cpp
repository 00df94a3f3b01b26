#include "shell/single_instance.hpp"

#include <glib-unix.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace shell {
namespace {

constexpr std::string_view kRestore = "restore\n";

// A folder that is ours alone: a real folder (no symlink), owned by us, no access for others.
bool is_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

void report(const char* what, const fs::path& path, int err) {
  std::fprintf(stderr, "launcher: single instance: %s %s: %s\n", what, path.c_str(),
               std::strerror(err));
}

}  // namespace

fs::path default_instance_dir(const std::string& key) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    fs::path dir(runtime);
    if (dir.is_absolute() && is_private_dir(dir)) return dir;
  }
  fs::path dir = fs::path("/tmp") / (key + "-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (!is_private_dir(dir)) return {};
  return dir;
}

SingleInstance::SingleInstance(std::string key, fs::path dir)
    : key_(std::move(key)), dir_(std::move(dir)) {}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Role SingleInstance::acquire(unsigned retry_ms) {
  if (dir_.empty()) {
    std::fprintf(stderr, "launcher: single instance: no private runtime folder\n");
    return role_ = Role::unchecked;
  }
  lock_path_ = dir_ / (key_ + ".lock");
  socket_path_ = dir_ / (key_ + ".sock");
  sockaddr_un addr{};
  if (!fill_address(socket_path_, addr)) {
    report("socket path too long:", socket_path_, ENAMETOOLONG);
    return role_ = Role::unchecked;
  }
  lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    report("cannot open", lock_path_, errno);
    return role_ = Role::unchecked;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_ms);
  for (;;) {
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) break;  // ours: become the primary
    if (errno != EWOULDBLOCK) {
      report("cannot lock", lock_path_, errno);
      ::close(lock_fd_);
      lock_fd_ = -1;
      return role_ = Role::unchecked;
    }
    // Held by another launcher: ask it to restore its window.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ssize_t n = ::send(fd, kRestore.data(), kRestore.size(), MSG_NOSIGNAL);
      ::close(fd);
      if (n == static_cast<ssize_t>(kRestore.size())) {
        ::close(lock_fd_);
        lock_fd_ = -1;
        return role_ = Role::secondary;
      }
    } else if (fd >= 0) {
      ::close(fd);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The holder is alive (it holds the lock) but does not answer: stay out of its way.
      report("running launcher does not answer on", socket_path_, errno);
      ::close(lock_fd_);
      lock_fd_ = -1;
      return role_ = Role::secondary;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Primary: a socket left by a launcher that died is stale; replace it.
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 16) != 0) {
    report("cannot listen on", socket_path_, errno);
    // Keep the lock: a second start then waits and gives up rather than running beside us.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  return role_ = Role::primary;
}

void SingleInstance::listen(std::function<void()> on_restore) {
  on_restore_ = std::move(on_restore);
  if (listen_fd_ < 0 || source_ != 0) return;
  source_ = g_unix_fd_add(listen_fd_, G_IO_IN, &SingleInstance::on_ready, this);
}

gboolean SingleInstance::on_ready(gint, GIOCondition, gpointer self) {
  static_cast<SingleInstance*>(self)->serve_one();
  return G_SOURCE_CONTINUE;
}

void SingleInstance::serve_one() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Only this user's processes may ask (the folder is private too; this is the second check).
  ucred cred{};
  socklen_t len = sizeof cred;
  bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                   cred.uid == ::geteuid();
  std::string text;
  if (same_user) {
    // The client writes its request right after connecting and closes; wait at most a second.
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[32];
    while (text.size() < kRestore.size()) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (same_user && text == kRestore && on_restore_) on_restore_();
}

void SingleInstance::release() {
  if (source_ != 0) {
    g_source_remove(source_);
    source_ = 0;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace shell
