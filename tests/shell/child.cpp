/*
 * Starts a program with posix_spawnp, optionally piping its standard output back, reads that
 * output line by line against a deadline, and waits for or kills the process. Child owns the pid
 * and the pipe's read end: its destructor kills and reaps a child that wait has not reaped, then
 * closes the pipe. read_line keeps unfinished output in buffer_ between calls, so a line split
 * across reads comes out whole. PointerLock holds a per-user exclusive file lock for its lifetime,
 * and process_gone tells whether a pid has ended.
 */
#include "child.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace shell_test {

Child::Child(std::vector<std::string> argv, std::vector<std::string> extra_env,
             bool capture_output) {
  int fds[2] = {-1, -1};
  if (capture_output && ::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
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
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copy of the write end lets read return 0 once the child exits, ending
  // read_line.
  if (fds[1] >= 0) ::close(fds[1]);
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  for (;;) {
    if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // An empty result means timeout or no pipe, but a blank line reads the same.
    if (left.count() <= 0 || out_ < 0) return {};
    pollfd p{out_, POLLIN, 0};
    // A timed-out or interrupted poll loops back so the deadline check ends it.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return {};
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int Child::wait(int max_ms) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A child killed by a signal also gives -1, like a timeout.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

PointerLock::PointerLock(const char* what) {
  std::string path =
      std::string("/tmp/launcher-tests-") + what + "-" + std::to_string(::geteuid()) + ".lock";
  // With euid 1000 and what "x" this is /tmp/launcher-tests-x-1000.lock; the flock lasts until the
  // destructor closes fd_.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);  // the other holder is a test: it ends in seconds
}

PointerLock::~PointerLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool process_gone(pid_t pid) {
  // Signal 0 only checks existence; EPERM means the process exists but belongs to another user.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A zombie nobody reaps (an orphan where init does not reap) has ended too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in /proc/<pid>/stat is in parentheses and may itself hold ')', so the last
  // one is found; the state letter comes two characters after it.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace shell_test
