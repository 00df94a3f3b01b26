#include "shell/single_instance.hpp"

#include "child.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using shell::SingleInstance;
using shell_test::Child;

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/shell-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Child helper(unsigned wait_ms = 20000) {
    return Child({SHELL_TEST_HELPER, "instance", dir_.string(), std::to_string(wait_ms)});
  }
  fs::path dir_;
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

  // A request sent before anyone listens, and a second one: both arrive.
  Child second = helper();
  EXPECT_EQ(second.read_line(), "secondary");
  EXPECT_EQ(second.wait(), 0);
  Child third = helper();
  EXPECT_EQ(third.read_line(), "secondary");
  EXPECT_EQ(third.wait(), 0);
  guint tick = g_timeout_add(10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  for (int i = 0; i < 2000 && restores < 2; ++i) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  EXPECT_EQ(restores, 2);

  // Something that is not a restore request changes nothing.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, primary.socket_path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "quit\n", 5), 5);
  ::close(fd);
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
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
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_text = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(shell::default_instance_dir("key"), dir_);
  ::chmod(dir_.c_str(), 0755);  // others may enter: not ours alone
  fs::path fallback = shell::default_instance_dir("shell-test-key");
  EXPECT_EQ(fallback, fs::path("/tmp") / ("shell-test-key-" + std::to_string(::geteuid())));
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove(fallback);
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved_text.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
