// Session-bus calls through libdbus on a private connection of their own, one deadline for the
// connection, the bus greeting and the call (libdbus starts no threads, so nothing of it stays
// behind the bridge); and TeamSpeak 3's ClientQuery over TCP.
#include "zun/voice_remote.hpp"

#include "zun/text.hpp"

#include <dbus/dbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace zun {
namespace {

using Clock = std::chrono::steady_clock;

// One operation on the session bus, ended by its deadline.
class BusSession {
 public:
  // The deadline is fixed here, so connect, its Hello and the later call all share one time
  // budget.
  explicit BusSession(int timeout_ms)
      : deadline_(Clock::now() + std::chrono::milliseconds(timeout_ms)) {}
  // libdbus requires a private connection to be closed before its last reference is dropped, so
  // close comes before unref.
  ~BusSession() {
    if (connection_) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }
  BusSession(const BusSession&) = delete;
  BusSession& operator=(const BusSession&) = delete;

  // Connects to the session bus and greets it; what went wrong, or "" when connected.
  std::string connect() {
    const std::string address = session_bus_address();
    if (address.empty()) return "no session bus";
    // "autolaunch:" would start a bus.
    if (address.rfind("autolaunch:", 0) == 0) return "no session bus (autolaunch is not used)";
    DBusError error;
    dbus_error_init(&error);
    // A private connection is not shared with any other user of the bus in the process, and it is
    // released in the destructor.
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (!connection_) return take_message(error);
    // A dropped bus connection then only fails the call and does not end the process.
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    // Hello is the greeting that a bus expects before any other call on a new connection. It goes
    // through call, so it is bounded by the same deadline.
    const BusReply hello = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "Hello", nullptr);
    return hello.ok ? std::string() : hello.message;
  }

  BusReply call(const char* destination, const char* path, const char* interface,
                const char* method, const char* argument) {
    BusReply out;
    // Whatever connect used is already gone. For example, with 1000 ms given and 300 ms spent
    // connecting, only 700 ms is passed to the blocking send.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) {
      out.error_name = DBUS_ERROR_NO_REPLY;
      out.message = "out of time";
      return out;
    }
    DBusMessage* message = dbus_message_new_method_call(destination, path, interface, method);
    if (!message) {
      out.message = "out of memory";
      return out;
    }
    // With auto-start off, the bus does not start a service that owns no name; the call fails
    // instead.
    dbus_message_set_auto_start(message, FALSE);
    // libdbus takes the address of the char pointer for a DBUS_TYPE_STRING argument.
    if (argument &&
        !dbus_message_append_args(message, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)) {
      dbus_message_unref(message);
      out.message = "out of memory";
      return out;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, message,
                                                                   static_cast<int>(left), &error);
    dbus_message_unref(message);
    if (!reply) {
      // The error name is copied before take_message frees the DBusError.
      out.error_name = error.name ? error.name : "";
      out.message = take_message(error);
      return out;
    }
    out.ok = true;
    DBusMessageIter it;
    // Only the first reply argument is read. A boolean becomes "true" or "false", which
    // bus_name_owned compares against; any other type leaves value empty while ok stays true.
    if (dbus_message_iter_init(reply, &it)) {
      if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
        const char* value = nullptr;
        dbus_message_iter_get_basic(&it, &value);
        out.value = value ? value : "";
      } else if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_BOOLEAN) {
        dbus_bool_t value = FALSE;
        dbus_message_iter_get_basic(&it, &value);
        out.value = value ? "true" : "false";
      }
    }
    dbus_message_unref(reply);
    return out;
  }

 private:
  // Frees the error after copying its text, so every failure path must call this exactly once on
  // an error that was set.
  static std::string take_message(DBusError& error) {
    std::string message = error.message ? error.message : "unknown error";
    dbus_error_free(&error);
    return message;
  }

  Clock::time_point deadline_;
  DBusConnection* connection_ = nullptr;
};

}  // namespace

// A non-empty environment variable wins. Otherwise XDG_RUNTIME_DIR must be absolute and its "bus"
// entry must be a socket, whose path is escaped for D-Bus address syntax.
std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return "unix:path=" + percent_escaped(socket, PercentSafe::dbus_address);
}

// Each call opens, greets and closes its own connection. When connecting fails, the reply has ok
// false and an empty error_name.
BusReply mumble_call(const std::string& method, const std::optional<std::string>& argument,
                     int timeout_ms) {
  BusSession session(timeout_ms);
  if (std::string problem = session.connect(); !problem.empty()) {
    BusReply reply;
    reply.message = problem;
    return reply;
  }
  return session.call(kMumbleBusName, "/", "net.sourceforge.mumble.Mumble", method.c_str(),
                      argument ? argument->c_str() : nullptr);
}

// Any failure, including having no bus at all, returns false, the same as a name without an owner.
bool bus_name_owned(const std::string& name, int timeout_ms) {
  BusSession session(timeout_ms);
  if (!session.connect().empty()) return false;
  const BusReply reply = session.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameHasOwner", name.c_str());
  return reply.ok && reply.value == "true";
}

namespace {

// A TCP connection to 127.0.0.1 that reads and writes until a deadline.
class Loopback {
 public:
  // The connect is non-blocking. EINPROGRESS is followed by a wait for writability and then
  // SO_ERROR. Any failure leaves fd_ at -1, so connected() reports false.
  Loopback(unsigned port, std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      close_now();
      return;
    }
    if (!wait(POLLOUT)) {
      close_now();
      return;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) close_now();
  }
  ~Loopback() { close_now(); }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Each send waits for writability within the deadline. MSG_NOSIGNAL makes a closed peer give an
  // error instead of SIGPIPE.
  bool send_line(const std::string& line) {
    const std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
      if (!wait(POLLOUT)) return false;
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads lines until one starts with "error "; that line, or "" at the end or the deadline.
  std::string read_status() {
    for (;;) {
      std::size_t end;
      while ((end = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        // Carriage returns are stripped from both ends, so "\rerror id=0 msg=ok\r" still matches.
        while (!line.empty() && (line.back() == '\r' || line.front() == '\r')) {
          if (line.back() == '\r')
            line.pop_back();
          else
            line.erase(0, 1);
        }
        if (line.rfind("error ", 0) == 0) return line;
      }
      // Over 64 KiB without any newline, the reader gives up instead of growing without bound.
      if (buffer_.size() > 65536 || !wait(POLLIN)) return {};
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  // poll also returns on POLLERR or POLLHUP; the following send or recv then reports the failure.
  bool wait(short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  std::string buffer_;
};

}  // namespace

// Authentication, then the command, then "quit"; a failure of the quit is ignored. The failure
// texts hold the port, the command or the server's status line, never the key.
std::string clientquery(unsigned port, const std::string& apikey, const std::string& command,
                        int timeout_ms) {
  Loopback query(port, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
  if (!query.connected()) return "no ClientQuery on 127.0.0.1:" + std::to_string(port);
  if (!query.send_line("auth apikey=" + apikey)) return "the connection ended";
  if (const std::string status = query.read_status(); status != "error id=0 msg=ok")
    return "auth: " + (status.empty() ? std::string("no answer") : status);
  if (!query.send_line(command)) return "the connection ended";
  const std::string status = query.read_status();
  query.send_line("quit");
  if (status != "error id=0 msg=ok")
    return command + ": " + (status.empty() ? std::string("no answer") : status);
  return {};
}

}  // namespace zun
