#include "shell/single_instance.hpp"

#include "gtk_util.hpp"
#include "testing/child.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <csignal>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using shell::SingleInstance;
using shell_test::run_until;
using testing_support::Child;
using testing_support::ScopedEnv;
using testing_support::wait_until;

namespace {

// The next line of the child's output, running this thread's main context meanwhile (an
// in-process primary answers there).
std::string read_line_serving(Child& child) {
  std::string line;
  wait_until(
      [&] {
        line = child.read_line(10);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return !line.empty();
      },
      std::chrono::seconds(20));
  return line;
}

int connect_to(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Open: nothing to read yet and not closed by the other end.
bool still_open(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// The instance folder default_instance_dir makes under a state folder when there is no runtime
// folder (for a host name that needs no escaping, as test machines' have).
fs::path fallback_under(const fs::path& state_root) {
  utsname names{};
  ::uname(&names);
  return state_root / "launcher" / (std::string("instance-") + names.nodename);
}

// The abstract socket name an earlier launcher used for a folder whose socket path did not fit
// in an address: the key, the user and a hash of the folder. A squatter binds it first.
socklen_t old_abstract_address(const fs::path& dir, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : dir.native()) hash = (hash ^ c) * 1099511628211ull;
  char name[sizeof addr.sun_path];
  int n = std::snprintf(name, sizeof name, "%.60s-%u-%016" PRIx64, shell::kWindowClassName,
                        static_cast<unsigned>(::geteuid()), hash);
  std::memcpy(addr.sun_path + 1, name, static_cast<std::size_t>(n));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// A child process that, as user uid, sends a restore request to addr and exits 1 when it was
// answered, 0 when not.
pid_t ask_as(uid_t uid, const sockaddr_un& addr, socklen_t length) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) ::_exit(3);
  if (::write(fd, "restore\n", 8) != 8) ::_exit(0);
  char answer[3] = {};
  pollfd p{fd, POLLIN, 0};
  bool answered =
      ::poll(&p, 1, 10000) > 0 && ::read(fd, answer, 3) == 3 && std::memcmp(answer, "ok\n", 3) == 0;
  ::_exit(answered ? 1 : 0);
}

// Runs this thread's main context until the child exits; its exit code (-1: did not end).
int wait_serving(pid_t pid) {
  int status = 0;
  if (wait_until(
          [&] {
            if (::waitpid(pid, &status, WNOHANG) == pid) return true;
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return false;
          },
          std::chrono::seconds(20)))
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  Child helper(unsigned wait_ms = 20000) { return helper_in(dir_, wait_ms); }
  static Child helper_in(const fs::path& dir, unsigned wait_ms = 20000,
                         std::vector<std::string> env = {}, const std::string& gate = {}) {
    std::vector<std::string> argv{SHELL_TEST_HELPER, "instance", dir.string(),
                                  std::to_string(wait_ms)};
    if (!gate.empty()) argv.push_back(gate);
    return Child(std::move(argv), std::move(env));
  }
  testing_support::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(SingleInstanceTest, SecondStartExitsZeroAndFirstIsRestored) {
  Child first = helper();
  ASSERT_EQ(first.read_line(), "primary");

  Child second = helper();
  EXPECT_EQ(second.read_line(), "secondary");
  EXPECT_EQ(second.wait(), 0);

  EXPECT_EQ(first.read_line(), "restored");
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(SingleInstanceTest, LockIsFreeAgainWhenThePrimaryIsGone) {
  {
    Child first = helper(1);  // leaves at once, without being asked
    ASSERT_EQ(first.read_line(), "primary");
    EXPECT_EQ(first.read_line(), "timeout");
    EXPECT_EQ(first.wait(), 0);
  }
  // The socket of the first one was removed; a killed primary leaves a stale one behind.
  Child killed = helper();
  ASSERT_EQ(killed.read_line(), "primary");
  ::kill(killed.pid(), SIGKILL);
  killed.wait();
  ASSERT_TRUE(fs::exists(dir_ / (std::string(shell::kWindowClassName) + ".sock")));

  Child next = helper(1);
  EXPECT_EQ(next.read_line(), "primary");
  EXPECT_EQ(next.wait(), 0);
}

TEST_F(SingleInstanceTest, InProcessPrimaryServesRequestsOnItsMainContext) {
  SingleInstance primary(shell::kWindowClassName, dir_);
  ASSERT_EQ(primary.acquire(), SingleInstance::Role::primary);
  int restores = 0;
  primary.listen([&] { ++restores; });

  // Two requests, one after the other: both arrive.
  Child second = helper();
  EXPECT_EQ(read_line_serving(second), "secondary");
  EXPECT_EQ(second.wait(), 0);
  Child third = helper();
  EXPECT_EQ(read_line_serving(third), "secondary");
  EXPECT_EQ(third.wait(), 0);
  run_until([&] { return restores >= 2; });
  EXPECT_EQ(restores, 2);

  // Something that is not a restore request changes nothing: once the primary has read it, it
  // closes the connection unanswered.
  int fd = connect_to(primary.socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "quit\n", 5), 5);
  EXPECT_TRUE(run_until([&] { return !still_open(fd); }));
  char answer[4] = {};
  EXPECT_EQ(::recv(fd, answer, sizeof answer, MSG_DONTWAIT), 0);  // closed, no "ok"
  ::close(fd);
  EXPECT_EQ(restores, 2);

  primary.release();
  EXPECT_FALSE(fs::exists(primary.socket_path()));
  Child after = helper(1);
  EXPECT_EQ(after.read_line(), "primary");
  EXPECT_EQ(after.wait(), 0);
}

TEST_F(SingleInstanceTest, LockHeldButNobodyAnswersStillKeepsTheSecondOut) {
  SingleInstance primary(shell::kWindowClassName, dir_);
  ASSERT_EQ(primary.acquire(), SingleInstance::Role::primary);
  ::unlink(primary.socket_path().c_str());  // the holder no longer answers
  SingleInstance second(shell::kWindowClassName, dir_);
  EXPECT_EQ(second.acquire(100), SingleInstance::Role::secondary);
}

TEST_F(SingleInstanceTest, NoUsableFolderRunsUnchecked) {
  SingleInstance single(shell::kWindowClassName, fs::path());
  EXPECT_EQ(single.acquire(), SingleInstance::Role::unchecked);
  SingleInstance too_long(shell::kWindowClassName, dir_ / std::string(120, 'x'));
  EXPECT_EQ(too_long.acquire(), SingleInstance::Role::unchecked);
}

TEST_F(SingleInstanceTest, RuntimeFolderMustBePrivate) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.c_str());
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(shell::default_instance_dir("key"), dir_);
  ::chmod(dir_.c_str(), 0755);  // others may enter: not ours alone
  fs::path fallback = shell::default_instance_dir("shell-test-key", nullptr, dir_ / "state");
  EXPECT_EQ(fallback, fallback_under(dir_ / "state"));
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, SilentClientsNeitherHoldTheLoopNorARestore) {
  SingleInstance primary(shell::kWindowClassName, dir_);
  ASSERT_EQ(primary.acquire(), SingleInstance::Role::primary);
  std::vector<std::string> tokens;
  primary.listen([&](const std::string& token) {
    tokens.push_back(token);
    return true;
  });
  // Same-user programs that connect and never say anything.
  std::vector<int> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(connect_to(primary.socket_path()));
    ASSERT_GE(silent.back(), 0);
  }

  // A request right behind them is served and answered while all of them are still connected
  // and silent: nothing waited on them in between.
  int asking = connect_to(primary.socket_path());
  ASSERT_GE(asking, 0);
  ASSERT_EQ(::write(asking, "restore token-1\n", 16), 16);
  run_until([&] { return !tokens.empty(); });
  EXPECT_EQ(tokens, std::vector<std::string>{"token-1"});
  for (int fd : silent) EXPECT_TRUE(still_open(fd));
  char answer[4] = {};
  EXPECT_EQ(::read(asking, answer, sizeof answer), 3);
  EXPECT_STREQ(answer, "ok\n");
  ::close(asking);

  // An old-style client: the bare request, gone before any answer.
  int old_style = connect_to(primary.socket_path());
  ASSERT_EQ(::write(old_style, "restore\n", 8), 8);
  ::close(old_style);
  run_until([&] { return tokens.size() >= 2; });
  EXPECT_EQ(tokens.size(), 2u);

  // The silent ones are dropped after a while (bounded: this only proves it happens).
  auto all_closed = [&] {
    for (int fd : silent)
      if (still_open(fd)) return false;
    return true;
  };
  run_until(all_closed);
  EXPECT_TRUE(all_closed());
  for (int fd : silent) ::close(fd);
}

TEST_F(SingleInstanceTest, FallbackFolderIsUsedOnlyWhenOursPrivateAndReal) {
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  const fs::path dir = fallback_under(dir_);
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: cannot be set up here (skip the row)
    const char* error;           // nullptr: the folder is used
  };
  const Case cases[] = {
      {"missing: created private", [] { return true; }, nullptr},
      {"ours, 0700", [&] { return ::mkdir(dir.c_str(), 0700) == 0; }, nullptr},
      {"ours, 0755",
       [&] { return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0755) == 0; },
       "has mode 0755, not 0700"},
      {"ours, 0500", [&] { return ::mkdir(dir.c_str(), 0500) == 0; }, "has mode 0500, not 0700"},
      {"a link to a private folder",
       [&] {
         fs::create_directory(dir_ / "elsewhere");
         fs::permissions(dir_ / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
         return ::symlink((dir_ / "elsewhere").c_str(), dir.c_str()) == 0;
       },
       "is a symbolic link"},
      {"a file", [&] { return std::ofstream(dir).good(); }, "is not a folder"},
      {"another user's folder",
       [&] {
         return ::geteuid() == 0 && ::mkdir(dir.c_str(), 0700) == 0 &&
                ::chown(dir.c_str(), 65534, 65534) == 0;
       },
       "belongs to user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(dir_ / "elsewhere", ec);
    fs::create_directories(dir.parent_path());
    if (!c.make()) {
      std::printf("skipped row: %s\n", c.name);
      continue;
    }
    std::string error;
    fs::path used = shell::default_instance_dir("key", &error, dir_);
    if (!c.error) {
      EXPECT_EQ(used, dir);
      EXPECT_EQ(error, "");
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      continue;
    }
    EXPECT_EQ(used, fs::path());
    EXPECT_NE(error.find(dir.string()), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Such a folder is left as it is.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir)));
  }
}

// Without a runtime folder, and in folders whose socket path is longer than a socket address
// holds (a deep home, a long XDG_RUNTIME_DIR): still one instance, through a socket file.
TEST_F(SingleInstanceTest, WithoutRuntimeFolderStillOneInstance) {
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string deep(150, 'd');
  struct Case {
    const char* name;
    fs::path dir;
  };
  fs::create_directories(dir_ / "long" / deep);
  ::chmod((dir_ / "long" / deep).c_str(), 0700);
  std::string error;
  const Case cases[] = {
      {"the state folder",
       shell::default_instance_dir(shell::kWindowClassName, &error, dir_ / "s")},
      {"a deep state folder",
       shell::default_instance_dir(shell::kWindowClassName, &error, dir_ / deep / deep)},
      {"a long runtime folder", dir_ / "long" / deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.dir.empty()) << error;
    const fs::path socket = c.dir / (std::string(shell::kWindowClassName) + ".sock");
    Child first = helper_in(c.dir);
    ASSERT_EQ(first.read_line(), "primary");
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));  // a file, not an abstract name
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
    Child second = helper_in(c.dir);
    EXPECT_EQ(second.read_line(), "secondary");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(first.read_line(), "restored");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  }

  // Another folder (another runtime folder, another user's fallback) is another instance.
  fs::path other = dir_ / "other";
  fs::create_directory(other);
  Child elsewhere = helper_in(other, 1);
  EXPECT_EQ(elsewhere.read_line(), "primary");
  EXPECT_EQ(elsewhere.wait(), 0);
}

// A launcher whose window is closing answers no restore: a start made then waits for the lock,
// however long the close takes, and becomes the next launcher instead of leaving the player with
// none.
TEST_F(SingleInstanceTest, StartAskingAClosingInstanceBecomesTheNextOne) {
  SingleInstance primary(shell::kWindowClassName, dir_);
  ASSERT_EQ(primary.acquire(), SingleInstance::Role::primary);
  int refused = 0;
  primary.listen([&](const std::string&) {
    ++refused;
    return false;
  });
  Child next = helper(1);  // asks for 2 s before it would give up on a silent holder
  // Refuse for longer than that, then go.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  run_until([&] { return refused > 0 && std::chrono::steady_clock::now() >= until; });
  EXPECT_GT(refused, 1);  // it kept asking
  primary.release();
  EXPECT_EQ(next.read_line(), "primary");
  EXPECT_EQ(next.wait(), 0);
}

TEST_F(SingleInstanceTest, StartDuringTeardownWaitsAndBecomesTheNewInstance) {
  const fs::path gate = dir_ / "teardown-done";
  Child first = helper_in(dir_, 20000, {}, gate.string());
  ASSERT_EQ(first.read_line(), "primary");
  Child second = helper();
  EXPECT_EQ(second.read_line(), "secondary");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(first.read_line(), "restored");
  ASSERT_EQ(first.read_line(), "stepped down");

  // The first one is still tearing down: a new start takes over but waits for it to finish.
  Child third = helper();
  EXPECT_EQ(third.read_line(300), "");
  std::ofstream(gate).put('x');
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(third.read_line(), "primary");

  // It is the instance now: a fourth start restores it.
  Child fourth = helper();
  EXPECT_EQ(fourth.read_line(), "secondary");
  EXPECT_EQ(third.read_line(), "restored");
  EXPECT_EQ(third.wait(), 0);
}

TEST_F(SingleInstanceTest, TwoStartsAtTheSameInstantMakeOneInstance) {
  for (int round = 0; round < 5; ++round) {
    fs::path dir = dir_ / std::to_string(round);
    fs::create_directory(dir);
    Child a = helper_in(dir);
    Child b = helper_in(dir);
    std::string role_a = a.read_line(), role_b = b.read_line();
    std::set<std::string> roles{role_a, role_b};
    ASSERT_EQ(roles, (std::set<std::string>{"primary", "secondary"})) << role_a << " " << role_b;
    Child& primary = role_a == "primary" ? a : b;
    EXPECT_EQ(primary.read_line(), "restored");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
  }
}

TEST_F(SingleInstanceTest, ActivationTokenReachesTheFirstInstance) {
  struct Case {
    std::vector<std::string> env;
    const char* restored;
  };
  const Case cases[] = {
      {{"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID="}, "restored"},
      {{"XDG_ACTIVATION_TOKEN=wl-4f2a:9", "DESKTOP_STARTUP_ID="}, "restored wl-4f2a:9"},
      {{"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID=gnome-shell-7-host-launcher-0_TIME123"},
       "restored gnome-shell-7-host-launcher-0_TIME123"},
      {{"XDG_ACTIVATION_TOKEN=wl", "DESKTOP_STARTUP_ID=x11_TIME1"}, "restored wl"},
      // Not a plain token: the window is still restored, without it.
      {{"XDG_ACTIVATION_TOKEN=two words", "DESKTOP_STARTUP_ID="}, "restored"},
      {{"XDG_ACTIVATION_TOKEN=a\nrestore b", "DESKTOP_STARTUP_ID="}, "restored"},
      {{"XDG_ACTIVATION_TOKEN=" + std::string(300, 't'), "DESKTOP_STARTUP_ID="}, "restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restored);
    Child first = helper();
    ASSERT_EQ(first.read_line(), "primary");
    Child second = helper_in(dir_, 20000, c.env);
    EXPECT_EQ(second.read_line(), "secondary");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(first.read_line(), c.restored);
    EXPECT_EQ(first.wait(), 0);
  }
}

// Another user can neither reach the instance (the folder and the socket are ours alone; the
// peer check is the second guard) nor take its name first: there is no abstract name to take, and
// the name an earlier launcher fell back to, bound by a squatter, is never asked.
TEST_F(SingleInstanceTest, OtherUsersNeitherReachNorSquatTheInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  std::string error;
  const fs::path dir =
      shell::default_instance_dir(shell::kWindowClassName, &error, dir_ / std::string(120, 's'));
  ASSERT_FALSE(dir.empty()) << error;
  {
    SingleInstance primary(shell::kWindowClassName, dir_);
    ASSERT_EQ(primary.acquire(), SingleInstance::Role::primary);
    int restores = 0;
    primary.listen([&] { ++restores; });
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, primary.socket_path().c_str());
    pid_t other = ask_as(65534, addr, sizeof addr);
    EXPECT_NE(wait_serving(other), 1);  // not answered (3: it could not even connect)
    EXPECT_EQ(restores, 0);
    pid_t same = ask_as(::geteuid(), addr, sizeof addr);
    EXPECT_EQ(wait_serving(same), 1);  // 1: answered
    EXPECT_EQ(restores, 1);
  }

  // Another user binds the old fallback name and answers everything: the instance in the long
  // folder is still found, and the squatter is told nothing.
  sockaddr_un squat{};
  const socklen_t length = old_abstract_address(dir, squat);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t squatter = ::fork();
  if (squatter == 0) {
    ::close(report[0]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&squat), length) != 0 || ::listen(fd, 8) != 0)
      ::_exit(2);
    (void)!::write(report[1], "L", 1);
    for (;;) {
      int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) ::_exit(3);
      char buffer[64];
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 2000) > 0) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n > 0) (void)!::write(report[1], buffer, static_cast<std::size_t>(n));
      }
      (void)!::send(client, "ok\n", 3, MSG_NOSIGNAL);
      ::close(client);
    }
  }
  ::close(report[1]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  {
    Child first = helper_in(dir);
    EXPECT_EQ(first.read_line(), "primary");
    Child second = helper_in(dir);
    EXPECT_EQ(second.read_line(), "secondary");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(first.read_line(), "restored");
    EXPECT_EQ(first.wait(), 0);
  }
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  std::string told;
  char buffer[64];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
    told.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  EXPECT_EQ(told, "");
}

// The real launcher whose instance folder someone else made first (only possible where that
// user could write in this user's state folder): it refuses to run, saying why, instead of
// running without the guard.
TEST(SingleInstanceLauncher, RefusesAnInstanceFolderMadeBySomeoneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  testing_support::TempDir state;
  const fs::path squatted = fallback_under(state.path());
  fs::create_directories(squatted.parent_path());
  ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
  ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  Child launcher({"/bin/sh", "-c", "exec \"$0\" 2>&1", LAUNCHER_BIN_DIR "/launcher"},
                 {"XDG_RUNTIME_DIR=", "XDG_STATE_HOME=" + state.path().string(),
                  "DISPLAY=", "WAYLAND_DISPLAY="});
  std::string output;
  for (std::string line; !(line = launcher.read_line()).empty();) output += line + "\n";
  EXPECT_EQ(launcher.wait(), 1) << output;
  EXPECT_NE(output.find(squatted.string() + " (for " + shell::kWindowClassName +
                        ") belongs to user 65534"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("refusing to run"), std::string::npos) << output;
}

}  // namespace
