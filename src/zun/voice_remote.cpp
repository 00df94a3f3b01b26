// Session-bus calls through GDBus, driven on a private main context so that one deadline bounds
// the connection, the authentication and the call; and TeamSpeak 3's ClientQuery over TCP.
#include "zun/voice_remote.hpp"

#include <gio/gio.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace zun {
namespace {

// One operation on the bus: a private main context made the thread's default, and a cancellable
// that a timeout source cancels at the deadline, so every asynchronous step ends by then.
class BusSession {
 public:
  explicit BusSession(int timeout_ms)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    deadline_ = g_timeout_source_new(static_cast<guint>(timeout_ms > 0 ? timeout_ms : 1));
    g_source_set_callback(
        deadline_,
        [](gpointer data) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(data));
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    g_source_attach(deadline_, context_);
  }
  ~BusSession() {
    if (connection_) {
      bool closed = false;
      g_dbus_connection_close(
          connection_, nullptr,
          [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &closed);
      while (!closed) g_main_context_iteration(context_, TRUE);
      g_object_unref(connection_);
    }
    g_source_destroy(deadline_);
    g_source_unref(deadline_);
    g_object_unref(cancellable_);
    // Anything GIO still dispatches here (none expected) runs before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  BusSession(const BusSession&) = delete;
  BusSession& operator=(const BusSession&) = delete;

  // Connects to the session bus; the error message, or "" when connected.
  std::string connect() {
    const std::string address = session_bus_address();
    if (address.empty()) return "no session bus";
    struct Step {
      GAsyncResult* result = nullptr;
    } step;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_,
        [](GObject*, GAsyncResult* result, gpointer data) {
          static_cast<Step*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
        },
        &step);
    while (!step.result) g_main_context_iteration(context_, TRUE);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_finish(step.result, &error);
    g_object_unref(step.result);
    if (!connection_) return take_message(error);
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    return {};
  }

  BusReply call(const char* destination, const char* path, const char* interface,
                const char* method, GVariant* parameters) {
    struct Step {
      GAsyncResult* result = nullptr;
    } step;
    g_dbus_connection_call(
        connection_, destination, path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_,
        [](GObject*, GAsyncResult* result, gpointer data) {
          static_cast<Step*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
        },
        &step);
    while (!step.result) g_main_context_iteration(context_, TRUE);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(connection_, step.result, &error);
    g_object_unref(step.result);
    BusReply out;
    if (!reply) {
      if (g_dbus_error_is_remote_error(error)) {
        gchar* name = g_dbus_error_get_remote_error(error);
        out.error_name = name ? name : "";
        g_free(name);
        g_dbus_error_strip_remote_error(error);
      } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        out.error_name = "timeout";
      }
      out.message = take_message(error);
      return out;
    }
    out.ok = true;
    if (g_variant_n_children(reply) > 0) {
      GVariant* first = g_variant_get_child_value(reply, 0);
      if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) {
        out.value = g_variant_get_string(first, nullptr);
      } else if (g_variant_is_of_type(first, G_VARIANT_TYPE_BOOLEAN)) {
        out.value = g_variant_get_boolean(first) ? "true" : "false";
      }
      g_variant_unref(first);
    }
    g_variant_unref(reply);
    return out;
  }

 private:
  static std::string take_message(GError* error) {
    std::string message = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return message;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* deadline_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace

std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

BusReply mumble_call(const std::string& method, const std::optional<std::string>& argument,
                     int timeout_ms) {
  BusSession session(timeout_ms);
  if (std::string problem = session.connect(); !problem.empty()) {
    BusReply reply;
    reply.message = problem;
    return reply;
  }
  GVariant* parameters = argument ? g_variant_new("(s)", argument->c_str()) : nullptr;
  return session.call(kMumbleBusName, "/", "net.sourceforge.mumble.Mumble", method.c_str(),
                      parameters);
}

bool bus_name_owned(const std::string& name, int timeout_ms) {
  BusSession session(timeout_ms);
  if (!session.connect().empty()) return false;
  const BusReply reply =
      session.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "NameHasOwner", g_variant_new("(s)", name.c_str()));
  return reply.ok && reply.value == "true";
}

namespace {

// A TCP connection to 127.0.0.1 that reads and writes until a deadline.
class Loopback {
 public:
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
        while (!line.empty() && (line.back() == '\r' || line.front() == '\r')) {
          if (line.back() == '\r') line.pop_back();
          else line.erase(0, 1);
        }
        if (line.rfind("error ", 0) == 0) return line;
      }
      if (buffer_.size() > 65536 || !wait(POLLIN)) return {};
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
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
