#include "shell/single_instance.hpp"

#include "shell/activation_token.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace shell {
namespace {

// A request is one line: "restore" or "restore <token>". The answer "ok" means the window was
// restored; a connection closed without it means the launcher is going away.
constexpr std::string_view kRestore = "restore";
constexpr std::string_view kAnswer = "ok\n";
constexpr std::size_t kMaxRequest = kRestore.size() + 1 + kMaxActivationToken + 1;
constexpr std::size_t kMaxPending = 8;    // clients connected but not yet heard
constexpr guint kClientTimeoutMs = 2000;  // a client that says nothing is dropped
constexpr int kAnswerWaitMs = 5000;       // a busy launcher answers later than this
constexpr guint kAcceptPauseMs = 500;     // after accept failed for lack of descriptors

// A folder that is ours alone: a real folder (no symlink), owned by us, no access for others.
bool is_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The socket's address. Its path when that fits in sun_path; else the same file reached through
// this process's descriptor of the folder, "/proc/self/fd/<dir_fd>/<name>", a path the kernel
// resolves like any other (bind creates the file in the folder itself), so the socket is always a
// file in the private folder and never an abstract name. Returns the address length, 0 when even
// the short form does not fit.
socklen_t make_address(int dir_fd, const fs::path& dir, const std::string& name,
                       sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string text = (dir / name).native();
  if (text.size() >= sizeof addr.sun_path)
    text = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  if (text.size() >= sizeof addr.sun_path) return 0;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
}

// This machine's name as a folder name: the state folder may be a home shared between machines,
// and each machine runs its own launcher with its own sockets.
std::string host_name() {
  utsname names{};
  std::string host = ::uname(&names) == 0 ? names.nodename : "";
  for (char& c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  if (host.empty() || host == "." || host == "..") host = "localhost";
  return host;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

void report(const char* what, const fs::path& path, int err) {
  std::fprintf(stderr, "launcher: single instance: %s %s: %s\n", what, path.c_str(),
               std::strerror(err));
}

enum class Asked {
  answered,     // the holder restored its window
  silent,       // connected and sent, no answer in time: the holder is busy (or older)
  closed,       // the holder closed without answering: it is going away
  unreachable,  // no socket (yet), or not one of ours
};

Asked ask(const sockaddr_un& addr, socklen_t length, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Asked::unreachable;
  timeval connect_timeout{1, 0};  // a full queue makes connect wait
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_timeout, sizeof connect_timeout);
  Asked result = Asked::unreachable;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0 && peer_is_us(fd)) {
    result = Asked::closed;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::string answer;
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{fd, POLLIN, 0};
        int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
          result = Asked::silent;
          break;
        }
        char buffer[16];
        ssize_t n = ready > 0 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed (or reset) without the answer
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.size() >= kAnswer.size()) {
          if (answer.compare(0, kAnswer.size(), kAnswer) == 0) result = Asked::answered;
          break;
        }
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

struct SingleInstance::Client {
  SingleInstance* owner = nullptr;
  int fd = -1;
  std::string text;
  guint watch = 0;
  guint timer = 0;
};

fs::path default_instance_dir(const std::string& key, std::string* error,
                              const fs::path& state_root) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    fs::path dir(runtime);
    if (dir.is_absolute() && is_private_dir(dir)) return dir;
  }
  const fs::path root = state_root.empty() ? fs::path(g_get_user_state_dir()) : state_root;
  fs::path dir = root / "launcher" / ("instance-" + host_name());
  auto fail = [&](const std::string& why) {
    if (error)
      *error = "the single-instance folder " + dir.string() + " (for " + key + ") " + why +
               "; refusing to run without the single-instance guard (remove it, or set "
               "XDG_RUNTIME_DIR to a private folder)";
    return fs::path();
  };
  if (!root.is_absolute()) return fail("is not an absolute path");
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);  // the user's own folders: their modes stay
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);  // whatever the umask took away
  } else if (errno != EEXIST) {
    return fail(std::string("cannot be created: ") + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(std::string("is unusable: ") + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail("is a symbolic link, not a folder");
  if (!S_ISDIR(st.st_mode)) return fail("is not a folder");
  if (st.st_uid != ::geteuid())
    return fail("belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
                std::to_string(::geteuid()) + ")");
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(std::string("has mode ") + mode + ", not 0700");
  }
  return dir;
}

std::string startup_token_from_environment() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value && *value) return is_activation_token(value) ? value : "";
  }
  return "";
}

SingleInstance::SingleInstance(std::string key, fs::path dir)
    : key_(std::move(key)), dir_(std::move(dir)) {}

SingleInstance::~SingleInstance() {
  release();
}

SingleInstance::Role SingleInstance::acquire(unsigned retry_ms, const std::string& token,
                                             unsigned teardown_ms) {
  if (dir_.empty()) {
    std::fprintf(stderr, "launcher: single instance: no private runtime folder\n");
    return role_ = Role::unchecked;
  }
  lock_path_ = dir_ / (key_ + ".lock");
  process_lock_path_ = dir_ / (key_ + ".process");
  socket_path_ = dir_ / (key_ + ".sock");
  // Everything below goes through this descriptor of the folder: the files are made in the folder
  // that was opened, and the socket's address stays short however long the folder's path is.
  dir_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_fd_ < 0) {
    report("cannot open", dir_, errno);
    return role_ = Role::unchecked;
  }
  sockaddr_un addr{};
  const socklen_t addr_length = make_address(dir_fd_, dir_, socket_path_.filename(), addr);
  if (addr_length == 0) {
    report("cannot address", socket_path_, ENAMETOOLONG);
    return role_ = Role::unchecked;
  }
  lock_fd_ = ::openat(dir_fd_, lock_path_.filename().c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    report("cannot open", lock_path_, errno);
    return role_ = Role::unchecked;
  }

  const std::string request =
      std::string(kRestore) + (is_activation_token(token) ? " " + token : std::string()) + "\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_ms);
  bool going_away = false;
  for (;;) {
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) break;  // ours: become the primary
    if (errno != EWOULDBLOCK) {
      report("cannot lock", lock_path_, errno);
      ::close(lock_fd_);
      lock_fd_ = -1;
      return role_ = Role::unchecked;
    }
    // Held by another launcher: ask it to restore its window. When it closes without answering
    // it is stepping down, and the lock comes free on a later round.
    Asked asked = ask(addr, addr_length, request);
    if (asked == Asked::answered || asked == Asked::silent) {
      ::close(lock_fd_);
      lock_fd_ = -1;
      return role_ = Role::secondary;
    }
    // Closed unanswered: its window is gone or going (a close is pending). This start is to be
    // the next launcher, so it waits for the lock as long as a teardown may take, asking again
    // each round in case the holder was only too busy to hear it.
    if (asked == Asked::closed && !going_away) {
      going_away = true;
      deadline = std::max(
          deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(teardown_ms));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The holder is alive (it holds the lock) but does not answer: stay out of its way.
      report("running launcher does not answer on", socket_path_, ECONNREFUSED);
      ::close(lock_fd_);
      lock_fd_ = -1;
      return role_ = Role::secondary;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Primary: a socket file left by a launcher that died is stale; replace it. Later starts may
  // queue their requests from now on, while this one waits for the previous launcher to finish.
  const std::string socket_name = socket_path_.filename();
  ::unlinkat(dir_fd_, socket_name.c_str(), 0);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), addr_length) != 0 ||
      ::fchmodat(dir_fd_, socket_name.c_str(), 0600, 0) != 0 || ::listen(listen_fd_, 16) != 0) {
    report("cannot listen on", socket_path_, errno);
    // Keep the lock: a second start then waits and gives up rather than running beside us.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (!lock_process(teardown_ms))
    std::fprintf(stderr,
                 "launcher: single instance: the previous launcher is still closing after %u ms; "
                 "going on\n",
                 teardown_ms);
  return role_ = Role::primary;
}

bool SingleInstance::lock_process(unsigned teardown_ms) {
  process_lock_fd_ = ::openat(dir_fd_, process_lock_path_.filename().c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (process_lock_fd_ < 0) {
    report("cannot open", process_lock_path_, errno);
    return true;  // nothing to wait on
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(teardown_ms);
  while (::flock(process_lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void SingleInstance::listen(std::function<bool(const std::string&)> on_restore) {
  on_restore_ = std::move(on_restore);
  if (listen_fd_ < 0 || source_ != 0) return;
  source_ = g_unix_fd_add(listen_fd_, G_IO_IN, &SingleInstance::on_ready, this);
}

void SingleInstance::listen(std::function<void()> on_restore) {
  listen([on_restore = std::move(on_restore)](const std::string&) {
    if (on_restore) on_restore();
    return true;
  });
}

gboolean SingleInstance::on_ready(gint, GIOCondition, gpointer self) {
  static_cast<SingleInstance*>(self)->accept_clients();
  return G_SOURCE_CONTINUE;
}

void SingleInstance::accept_clients() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors (or worse): the queue stays readable, so look again a little later
      // rather than spinning.
      g_source_remove(source_);
      source_ = g_timeout_add(
          kAcceptPauseMs,
          +[](gpointer self) -> gboolean {
            auto* instance = static_cast<SingleInstance*>(self);
            instance->source_ =
                g_unix_fd_add(instance->listen_fd_, G_IO_IN, &SingleInstance::on_ready, instance);
            return G_SOURCE_REMOVE;
          },
          this);
      return;
    }
    // Only this user's processes may ask (the folder is private too; this is the second check).
    // Clients that have not spoken yet are few.
    if (!peer_is_us(fd) || clients_.size() >= kMaxPending) {
      ::close(fd);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->owner = this;
    client->fd = fd;
    Client* raw = client.get();
    clients_.push_back(std::move(client));
    // The request arrives whenever the client sends it; the main loop never waits for it.
    raw->watch = g_unix_fd_add(
        fd, G_IO_IN,
        +[](gint fd, GIOCondition, gpointer data) -> gboolean {
          auto* client = static_cast<Client*>(data);
          char buffer[128];
          for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
            if (n > 0) client->text.append(buffer, static_cast<std::size_t>(n));
            if (n <= 0 || client->text.find('\n') != std::string::npos ||
                client->text.size() >= kMaxRequest)
              break;
          }
          client->watch = 0;
          client->owner->finish(client, true);
          return G_SOURCE_REMOVE;
        },
        raw);
    raw->timer = g_timeout_add(
        kClientTimeoutMs,
        +[](gpointer data) -> gboolean {
          auto* client = static_cast<Client*>(data);
          client->timer = 0;
          client->owner->finish(client, false);
          return G_SOURCE_REMOVE;
        },
        raw);
  }
}

void SingleInstance::finish(Client* client, bool heard) {
  std::unique_ptr<Client> owned;
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->get() == client) {
      owned = std::move(*it);
      clients_.erase(it);
      break;
    }
  }
  if (!owned) return;
  if (client->watch) g_source_remove(client->watch);
  if (client->timer) g_source_remove(client->timer);
  client->watch = client->timer = 0;

  std::string_view text(client->text);
  std::size_t end = text.find('\n');
  bool restore = false;
  std::string token;
  if (heard && end != std::string_view::npos) {
    std::string_view line = text.substr(0, end);
    if (line == kRestore) {
      restore = true;
    } else if (line.size() > kRestore.size() + 1 && line.substr(0, kRestore.size()) == kRestore &&
               line[kRestore.size()] == ' ') {
      restore = true;
      std::string_view rest = line.substr(kRestore.size() + 1);
      if (is_activation_token(rest)) token = rest;  // anything else: a plain restore
    }
  }
  // The handler may step down; this client is already off the list.
  if (restore && on_restore_ && on_restore_(token))
    ::send(client->fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(client->fd);
}

void SingleInstance::step_down() {
  if (source_ != 0) {
    g_source_remove(source_);
    source_ = 0;
  }
  // Waiting clients are closed unanswered: they ask again and find the lock free.
  for (auto& client : clients_) {
    if (client->watch) g_source_remove(client->watch);
    if (client->timer) g_source_remove(client->timer);
    ::close(client->fd);
  }
  clients_.clear();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlinkat(dir_fd_, socket_path_.filename().c_str(), 0);
  }
  // Only now, with the socket gone, may the next launcher take the lock and make its own.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

void SingleInstance::release() {
  step_down();
  if (process_lock_fd_ >= 0) {
    ::close(process_lock_fd_);
    process_lock_fd_ = -1;
  }
  if (dir_fd_ >= 0) {
    ::close(dir_fd_);
    dir_fd_ = -1;
  }
}

}  // namespace shell
