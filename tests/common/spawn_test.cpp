// The clean child start: whatever the parent blocks, ignores or keeps open, the child starts
// with no blocked signal, no ignored signal and only descriptors 0-2, in the folder asked for.
#include "common/spawn.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a /proc/PID/status signal set ("SigBlk", "SigIgn": hexadecimal, bit n-1 for signal n)
// holds signal. (glibc's own internal signals are left to it; only those the program can set are
// asked about.)
bool signal_in(const std::string& status, const std::string& field, int signal) {
  const std::size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return true;  // unreadable counts as a failure
  const unsigned long long set = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  return (set >> (signal - 1)) & 1;
}

TEST(Spawn, ChildStartsCleanInTheGivenFolder) {
  testing_support::TempDir dir;
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  const auto old_usr2 = std::signal(SIGUSR2, SIG_IGN);
  const int open_fd = ::open("/dev/null", O_RDONLY);  // inheritable
  ASSERT_GE(open_fd, 3);

  // The shell execs cat, so /proc/self/status is that of a process started as the child was.
  std::string script = "test -e /proc/self/fd/" + std::to_string(open_fd) +
                       " && echo inherited > fd; exec cat /proc/self/status > status";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
  pid_t pid = -1;
  const std::string folder = dir.path().string();
  const int rc = common::spawn_clean(pid, "sh", argv, environ,
                                     {.working_dir = folder.c_str(), .search_path = true});

  ::close(open_fd);
  std::signal(SIGUSR2, old_usr2);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string text = read_file(dir.path() / "status");  // written in the given folder
  EXPECT_FALSE(signal_in(text, "SigBlk", SIGUSR1)) << text;
  EXPECT_FALSE(signal_in(text, "SigIgn", SIGUSR2)) << text;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "fd"));
}

TEST(Spawn, FailureLeavesThePidAlone) {
  char* argv[] = {const_cast<char*>("no-such-program-here"), nullptr};
  pid_t pid = 4242;
  EXPECT_EQ(common::spawn_clean(pid, "/nonexistent/no-such-program-here", argv, environ), ENOENT);
  EXPECT_EQ(pid, 4242);
}

}  // namespace
