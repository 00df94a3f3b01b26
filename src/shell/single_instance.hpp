// One running launcher per user: a lock file and a local (Unix-domain) socket, both named after
// the main window's class name, in a folder only this user can enter. No session bus is needed.
//
// The first start takes the lock and listens on the socket; a later start finds the lock taken,
// sends "restore" through the socket and exits. Everything here runs on the main thread.
#pragma once

#include <glib.h>

#include <filesystem>
#include <functional>
#include <string>

namespace shell {

// The main window's class name, the key of the single instance.
inline constexpr const char* kWindowClassName = "qv_launcher_1_3A5669AE6F5640A697503287BDF467F8";

// The folder holding the lock and the socket: $XDG_RUNTIME_DIR when it is set, absolute and a
// folder of ours; otherwise "/tmp/<key>-<uid>", created with mode 0700. Empty when neither is
// usable (the fallback exists but is not a private folder of this user).
std::filesystem::path default_instance_dir(const std::string& key);

class SingleInstance {
 public:
  enum class Role {
    primary,    // this process holds the lock and listens
    secondary,  // another process holds the lock; it was asked to restore its window
    unchecked,  // the lock or socket could not be set up; the caller runs on its own
  };

  // Nothing is touched until acquire().
  SingleInstance(std::string key, std::filesystem::path dir);
  ~SingleInstance();  // release()
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock or, when another process holds it, delivers "restore" to that process
  // (retrying the connection for up to retry_ms while the holder is still setting up its
  // socket). Failures are written to stderr; they give `unchecked`, except a lock that is held
  // but whose holder cannot be reached, which still gives `secondary`: two launchers must not
  // run at once.
  Role acquire(unsigned retry_ms = 5000);

  // Primary only: serves restore requests on the thread-default GLib main context; on_restore
  // runs there once per request from a process of the same user. Requests sent before this call
  // wait in the socket's queue.
  void listen(std::function<void()> on_restore);

  // Stops listening, removes the socket and drops the lock (a later start becomes primary).
  // Idempotent.
  void release();

  Role role() const { return role_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  static gboolean on_ready(gint fd, GIOCondition condition, gpointer self);
  void serve_one();

  std::string key_;
  std::filesystem::path dir_;
  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  guint source_ = 0;
  Role role_ = Role::unchecked;
  std::function<void()> on_restore_;
};

}  // namespace shell
