/*
 * Process helpers for the tests. Child spawns a program with an edited environment, optionally
 * reads its stdout through a pipe, and reaps it at most once. BusyProgram and MappedReader build
 * on fork and spawn to hold a file busy or mapped while the test writes to it. run executes a
 * program to its end with output in temporary files or on a pseudo-terminal. PointerLock
 * serialises tests on a per-user flock file, and process_gone checks kill and /proc to tell
 * whether a pid has ended.
 */
#include "testing/child.hpp"

#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

Child::Child(std::vector<std::string> argv, std::vector<std::string> extra_env,
             bool capture_output) {
  int fds[2] = {-1, -1};
  // If the pipe cannot be made, pid_ stays -1, so started() is false and wait returns -1.
  if (capture_output && ::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto fd 1 clears close-on-exec for the copy, so the child keeps its stdout while both
  // original pipe ends close at exec.
  if (capture_output) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // extra_env ("NAME=value") replaces inherited variables of the same name.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (auto& x : extra_env)
      replaced = replaced || entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) env_text.emplace_back(entry);
  }
  for (auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // On failure pid_ is -1, and the destructor, started() and wait_status all treat -1 as "no
  // process".
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go, or read_line would never see end of output after
  // the child exits.
  if (fds[1] >= 0) ::close(fds[1]);
  // Without capture_output fds[0] is still -1, so read_line returns "" at once.
  out_ = fds[0];
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::string Child::read_line(int max_ms) {
  auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(max_ms));
  for (;;) {
    // Lines already buffered are returned before any new read, so one read that brought several
    // lines serves several calls.
    if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return {};
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll loops back, and the time left is recomputed from the fixed
    // deadline.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    // On end of output or an error, a trailing piece without a line feed stays in buffer_ and ""
    // is returned.
    if (n <= 0) return {};
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int Child::wait(int max_ms) {
  const std::optional<int> status = wait_status(max_ms);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::vector<std::string> BusyProgram::install(const std::filesystem::path& file,
                                              std::filesystem::perms perms) {
  // copy_file with default options fails (throws) when `file` already exists.
  std::filesystem::copy_file("/bin/sleep", file);
  std::filesystem::permissions(file, perms);
  return {file.string(), "30"};
}

BusyProgram::BusyProgram(const std::filesystem::path& file, std::filesystem::perms perms)
    : child_(install(file, perms), {}, false) {
  // posix_spawn returns once the program has been executed; the wait is bounded all the same.
  if (!child_.started()) return;
  // Opening the file for writing still succeeding means the exec has not yet taken hold, so the
  // wait continues. The first failure ends it, and busy_ is true only for ETXTBSY.
  wait_until(
      [&] {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
          return false;
        }
        busy_ = errno == ETXTBSY;
        return true;  // busy, or an error no wait will change
      },
      std::chrono::seconds(5));
}

MappedReader::MappedReader(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // The mapping is made before the fork, so the child inherits it. The parent unmaps its own view
  // right after the fork.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  std::vector<char> copy(size);  // allocated before the fork: the child only copies and writes
  int go[2];
  int out[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(go[0]);
    ::close(go[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    char byte = 0;
    // The child waits for read_all's byte. If the write end closes first (the destructor), read
    // gets 0 and the child exits.
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    // Reading through volatile makes each byte really load from the mapping, so a truncated file
    // faults now rather than never.
    const auto* bytes = static_cast<const volatile char*>(map);
    for (std::size_t i = 0; i < size; ++i) copy[i] = bytes[i];  // SIGBUS here if cut
    std::size_t done = 0;
    while (done < size) {
      // A short write is resumed from `done`. Any failure ends the child with status 1, which
      // read_all does not count as death by signal.
      const ssize_t n = ::write(out[1], copy.data() + done, size - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::munmap(map, size);
  ::close(go[0]);
  ::close(out[1]);
  go_ = go[1];
  out_ = out[0];
  // If fork failed, pid_ is -1 and mapped() stays false, but go_ and out_ are still owned and
  // closed by the destructor.
  mapped_ = pid_ > 0;
}

MappedReader::~MappedReader() {
  // The pipes are closed before the kill, so a child blocked on the go byte would end either way.
  // The kill and waitpid make sure it is reaped.
  if (go_ >= 0) ::close(go_);
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string MappedReader::read_all() {
  if (!mapped_) return "not mapped";
  // It is cleared first, so a second call returns "not mapped" even if this one fails.
  mapped_ = false;
  char byte = 'g';
  if (::write(go_, &byte, 1) != 1) return "not asked";
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes when the child exits and its write end closes.
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // pid_ -1 keeps the destructor from killing and waiting on a pid already reaped.
  pid_ = -1;
  // For example, a child cut off by SIGBUS (7 on Linux) gives "died by signal 7" instead of the
  // partial data.
  if (WIFSIGNALED(status)) return "died by signal " + std::to_string(WTERMSIG(status));
  return data;
}

bool BusyProgram::running() {
  if (!child_.started() || ended_) return false;
  // A wait of 0 ms checks without blocking. Once reaped, ended_ stays true, since wait_status
  // would now give nothing.
  ended_ = child_.wait_status(0).has_value();
  return !ended_;
}

std::optional<int> Child::wait_status(int max_ms) {
  // The status is handed out once: later calls, and wait after it, give nothing or -1.
  if (pid_ <= 0 || reaped_) return std::nullopt;
  int status = 0;
  if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                  std::chrono::milliseconds(max_ms)))
    return std::nullopt;
  reaped_ = true;
  return status;
}

namespace {

std::string slurp_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;  // end of file, or EIO once a terminal's other side is closed
    }
  }
}

}  // namespace

// The child's stdout and stderr are files in a scratch directory removed with `scratch`. Only the
// terminal case reads during the run, because a pty's buffer can fill and block the child.
RunResult run(const std::vector<std::string>& argv, bool terminal) {
  // Output goes to temporary files, read once the child has ended (no pipe can fill up).
  TempDir scratch;
  const std::string out_path = (scratch / "out").string();
  const std::string err_path = (scratch / "err").string();
  int master = -1, slave = -1;
  if (terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (terminal) {
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    // The child must not keep the master open, or the read in the parent would not end when the
    // child finishes.
    posix_spawn_file_actions_addclose(&actions, master);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // A name without '/' is searched on PATH. A path is executed as given.
  const int rc = argv[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                     : ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (terminal) {
      ::close(master);
      ::close(slave);
    }
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  RunResult result;
  if (terminal) {
    ::close(slave);
    result.err = slurp_fd(master);  // ends when the child has closed its terminal side
    ::close(master);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death maps to 128 + its number, so SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_text(out_path);
  if (!terminal) result.err = read_text(err_path);
  return result;
}

pid_t ended_pid() {
  Child child({"true"}, {}, false);
  const pid_t pid = child.pid();
  // wait reaps the process, so the pid returned belongs to nothing until it is reused.
  return child.wait() == 0 ? pid : -1;
}

std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

PointerLock::PointerLock(const char* what) {
  // The lock file is per name and per effective user, so different users do not block each other.
  std::string path =
      std::string("/tmp/launcher-tests-") + what + "-" + std::to_string(::geteuid()) + ".lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // flock blocks until the other holder closes its descriptor. Closing fd_ in the destructor
  // releases the lock.
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);  // the other holder is a test: it ends in seconds
}

PointerLock::~PointerLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool process_gone(pid_t pid) {
  // ESRCH means no such process. EPERM (a process of another user) falls through to the /proc
  // check.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A zombie nobody reaps (an orphan where init does not reap) has ended too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows ") " after the command name. rfind is used because the name itself
  // may contain ')'.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace testing_support
