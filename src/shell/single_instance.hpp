// One running launcher per user: lock files and a local (Unix-domain) socket, all named after the
// main window's class name, in a folder only this user can enter. No session bus is needed.
//
// The first start takes the instance lock and listens on the socket; a later start finds the
// lock taken, sends "restore" (with the activation token the desktop gave it, if any) through the
// socket and exits once the first one has answered. When the first launcher closes, it steps
// down before its slow teardown: a start from then on takes the instance lock at once and waits
// only until the old process has finished (the process lock) before it goes on as the new
// launcher. Everything here runs on the main thread; serving never waits on a client.
#pragma once

#include <glib.h>

#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace shell {

// The main window's class name, the key of the single instance.
inline constexpr const char* kWindowClassName = "qv_launcher_1_3A5669AE6F5640A697503287BDF467F8";

// The folder holding the locks and the socket: $XDG_RUNTIME_DIR when it is set, absolute and a
// folder of ours; otherwise "<state_root>/launcher/instance-<host>", created with mode 0700 when
// missing, where state_root is the user's own state folder ($XDG_STATE_HOME, ~/.local/state)
// unless given. Not a folder under /tmp, which any local user could make first. The host's name
// keeps machines that share a home apart (a socket reaches only processes of its own machine). An
// existing folder is used only when it is a real folder (not a link), owned by this user, with
// mode 0700. Empty when no folder is usable; *error then says why.
std::filesystem::path default_instance_dir(const std::string& key, std::string* error = nullptr,
                                           const std::filesystem::path& state_root = {});

// The token the desktop gave this start to activate a window: XDG_ACTIVATION_TOKEN (Wayland),
// else DESKTOP_STARTUP_ID (X11 startup notification); "" when neither is set or the value is
// not a plain token (is_activation_token).
std::string startup_token_from_environment();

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

  // Takes the lock or, when another process holds it, delivers "restore" (with `token` when not
  // empty) to that process, retrying for up to retry_ms while the holder is still setting up its
  // socket, or stepping down (then the lock comes free and this process takes it). A holder that
  // closes the request unanswered is going away (its window is gone or closing): then the wait for
  // the lock is up to teardown_ms, and this process becomes the next launcher. Having taken
  // the lock, waits up to teardown_ms for a previous launcher to finish its teardown. Failures
  // are written to stderr; they give `unchecked`, except a lock that is held but whose holder
  // cannot be reached, which still gives `secondary`: two launchers must not run at once.
  Role acquire(unsigned retry_ms = 5000, const std::string& token = {},
               unsigned teardown_ms = 30000);

  // Primary only: serves restore requests on the thread-default GLib main context. on_restore
  // runs there once per request from a process of the same user, with the request's activation
  // token ("" without one); it returns whether the window was restored (false: the window is
  // gone, the asking process then retries and becomes the next launcher). Requests sent before
  // this call wait in the socket's queue.
  void listen(std::function<bool(const std::string& token)> on_restore);
  void listen(std::function<void()> on_restore);

  // Primary only: stops serving and drops the instance lock, keeping the process lock until
  // release(). A later start takes the instance lock and waits until this process is gone.
  // Idempotent.
  void step_down();

  // step_down(), then drops the process lock (a waiting start goes on). Idempotent.
  void release();

  Role role() const { return role_; }
  // The socket's file. Always a file in the folder, never an abstract name (those have no
  // permissions, and any local user could take one first). When its path is too long for a socket
  // address (108 bytes), both ends reach it through their own descriptor of the folder as
  // /proc/self/fd/<n>/<name>; /proc is mounted wherever the launcher runs (it finds its own
  // folder through /proc/self/exe). A change of directory is no way out: it is per process, and
  // GTK's and the engine's threads run alongside.
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  struct Client;
  static gboolean on_ready(gint fd, GIOCondition condition, gpointer self);
  void accept_clients();
  void finish(Client* client, bool answer);
  bool lock_process(unsigned teardown_ms);

  std::string key_;
  std::filesystem::path dir_;
  std::filesystem::path lock_path_;
  std::filesystem::path process_lock_path_;
  std::filesystem::path socket_path_;
  int dir_fd_ = -1;  // the folder, opened once (O_PATH); the files are made through it
  int lock_fd_ = -1;
  int process_lock_fd_ = -1;
  int listen_fd_ = -1;
  guint source_ = 0;
  Role role_ = Role::unchecked;
  std::function<bool(const std::string&)> on_restore_;
  std::list<std::unique_ptr<Client>> clients_;
};

}  // namespace shell
