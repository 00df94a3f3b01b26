// A small file system for tests of what happens when the disk is nearly full: a tmpfs of a
// given size mounted in a child process that has a mount namespace of its own, so nothing is
// left mounted whatever the test does. Needs root (CI runs as root); without it, or without
// namespaces, the test is skipped with the reason.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace testing_support {

struct TmpfsRun {
  bool ran = false;     // false: the tmpfs could not be had; message says why
  std::string message;  // what body returned (empty: it passed), or why it did not run
};

// Mounts a tmpfs of `bytes` at dir (an existing, empty folder) in a child process and runs
// body there; body returns "" when its checks hold, else what went wrong. Run it before the
// test starts threads of its own.
inline TmpfsRun run_on_small_tmpfs(const std::filesystem::path& dir, std::uint64_t bytes,
                                   const std::function<std::string()>& body) {
  if (::geteuid() != 0) return {false, "mounting a tmpfs needs root"};
  int fds[2];
  if (::pipe(fds) != 0) return {false, std::string("pipe: ") + std::strerror(errno)};
  const pid_t pid = ::fork();
  if (pid < 0) return {false, std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    int code = 0;
    if (::unshare(CLONE_NEWNS) != 0) {
      out = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      code = 2;
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       ("size=" + std::to_string(bytes)).c_str()) != 0) {
      out = std::string("mount tmpfs: ") + std::strerror(errno);
      code = 2;
    } else {
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      } catch (...) {
        out = "unknown exception";
      }
    }
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return {false, out};
  if (!WIFEXITED(status)) return {true, "the child died: " + out};
  return {true, out};
}

}  // namespace testing_support
