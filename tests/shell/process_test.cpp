/*
 * Tests the shell's process helpers: restarting the launcher with its arguments unchanged,
 * building a restart command from the running executable, the rule that single-process mode turns
 * the GPU off, and picking the data folder. The restart test starts the test helper as a child.
 * The helper's restarted process writes its pid and then its arguments, NUL-separated, to a file
 * that the test compares with what it passed.
 */
#include "shell/process.hpp"

#include "testing/child.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::Child;

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// NUL is the separator because it cannot occur inside an argument, so empty ones and ones with
// spaces come back intact. A trailing NUL adds no empty part, because the last getline extracts
// nothing and fails.
std::vector<std::string> read_nul_separated(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> parts;
  std::string part;
  while (std::getline(in, part, '\0')) parts.push_back(part);
  return parts;
}

TEST(Restart, NewProcessGetsTheSameArgumentsAfterTheOldIsGone) {
  TempDir dir;
  fs::path marker = dir.path() / "marker", out = dir.path() / "out";
  // The empty argument, the doubled spaces, the space in the URL and the multi-byte UTF-8 argument
  // would each be changed by any splitting or quoting during the restart.
  std::vector<std::string> args = {SHELL_TEST_HELPER,
                                   "restart",
                                   marker.string(),
                                   out.string(),
                                   "--url=http://127.0.0.1:1/a b",
                                   "",
                                   "two  spaces",
                                   "\xc3\xbc",
                                   "--single-process"};
  Child old(args);
  ASSERT_TRUE(old.started());
  pid_t old_pid = old.pid();
  EXPECT_EQ(old.wait(), 0);
  EXPECT_TRUE(testing_support::process_gone(old_pid));

  // The wait's result is not checked: if the file never appears, the size assertion below fails.
  testing_support::wait_until([&] { return fs::exists(out); }, std::chrono::seconds(20));
  std::vector<std::string> seen = read_nul_separated(out);
  ASSERT_EQ(seen.size(), args.size());  // the pid, then argv[1..]
  // A pid different from the old one proves the output came from a new process.
  EXPECT_NE(seen[0], std::to_string(old_pid));
  for (std::size_t i = 1; i < args.size(); ++i) EXPECT_EQ(seen[i], args[i]) << i;
}

TEST(Restart, ComposesFromTheRunningExecutable) {
  const char* argv[] = {"whatever", "--a", "b c"};
  shell::RestartCommand command = shell::compose_restart_command(3, argv);
  EXPECT_EQ(command.executable, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"--a", "b c"}));
  // A missing executable and an empty command both make start_process report failure.
  EXPECT_FALSE(shell::start_process({"/nonexistent/launcher", {}}));
  EXPECT_FALSE(shell::start_process({}));
}

TEST(GpuRule, SingleProcessTurnsTheGpuOff) {
  struct Case {
    std::vector<std::string> argv;
    bool gpu_off;
    bool disable_gpu_added;
  } cases[] = {
      {{"launcher"}, false, false},
      {{"launcher", "--single-process"}, true, true},
      {{"launcher", "--disable-gpu"}, true, false},
      {{"launcher", "--single-process", "--disable-gpu"}, true, false},
      {{"launcher", "single-process"}, false, false},  // an argument, not a switch
  };
  for (Case& c : cases) {
    common::CommandLine line(c.argv);
    std::size_t before = line.argv().size();
    EXPECT_EQ(shell::apply_gpu_rule(line), c.gpu_off) << c.argv.back();
    // Only "--single-process" without "--disable-gpu" gains an argument, so an existing switch is
    // never duplicated.
    EXPECT_EQ(line.argv().size(), before + (c.disable_gpu_added ? 1 : 0)) << c.argv.back();
  }
}

TEST(DataDir, BesideTheExecutableWhenWritableElseTheUsersDataFolder) {
  TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  EXPECT_EQ(shell::data_dir(bin), bin / "data");
  EXPECT_TRUE(fs::is_directory(bin / "data"));

  // Pointing XDG_DATA_HOME into the temporary folder keeps the fallback folder inside the test's
  // own space.
  ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "xdg").c_str());
  // A folder that cannot be written (missing here, so that the test also holds as root).
  fs::path system_bin = dir.path() / "missing" / "bin";
  EXPECT_EQ(shell::data_dir(system_bin), dir.path() / "xdg" / "launcher");
  EXPECT_TRUE(fs::is_directory(dir.path() / "xdg" / "launcher"));
}

}  // namespace
