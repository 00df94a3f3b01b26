/*
 * Runs one launcher in a throwaway installation and reads back its event record. The constructor
 * creates an mkdtemp folder under LAUNCHER_TEST_DIR with bin/ holding the launcher, its webext
 * module and network library, an optional launcher.ini and a private run folder. start() spawns
 * the launcher with its event log, runtime folder and session bus set for that folder. log(),
 * wait_log() and has_log() reread events.log on every call. wait_exit() and stop() reap the child
 * and reset pid_, and the destructor stops any child before removing the folder.
 */
#include "e2e/launcher_run.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

// The test's own environment, copied into the launcher's in start().
extern char** environ;

namespace e2e {
namespace fs = std::filesystem;

namespace {

// A hard link where the file system allows it (the launcher finds its folder through
// /proc/self/exe, so a symbolic link would not do), else a copy.
void place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // If the hard link fails, a copy is made instead, and an error from the copy throws.
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

LauncherRun::LauncherRun(const std::string& ini) {
  std::string pattern = (fs::path(LAUNCHER_TEST_DIR) / "e2e-run.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, which is why it works on
  // pattern.data().
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  bin_ = root_ / "bin";
  fs::create_directories(bin_ / "webext");
  place(fs::path(LAUNCHER_BIN_DIR) / "launcher", bin_ / "launcher");
  place(fs::path(LAUNCHER_BIN_DIR) / "webext" / "launcher-webext.so",
        bin_ / "webext" / "launcher-webext.so");
  place(fs::path(LAUNCHER_BIN_DIR) / "liblauncher-net.so", bin_ / "liblauncher-net.so");
  // An empty ini means no launcher.ini file is written at all.
  if (!ini.empty()) std::ofstream(bin_ / "launcher.ini") << ini;
  log_ = root_ / "events.log";
  fs::create_directories(root_ / "run");
  ::chmod((root_ / "run").c_str(), 0700);
}

LauncherRun::~LauncherRun() {
  stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void LauncherRun::start(const std::vector<std::string>& arguments) {
  std::vector<std::string> env_text;
  // Inherited values of these three variables are skipped, so each appears only once, with this
  // run's value.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("LAUNCHER_TEST_LOG=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 ||
        entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
      continue;
    env_text.push_back(entry);
  }
  env_text.push_back("LAUNCHER_TEST_LOG=" + log_.string());
  env_text.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
  env_text.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  // The test's own cache folder is kept if it has one; otherwise the cache goes under the run
  // folder and is removed with it.
  if (!std::getenv("XDG_CACHE_HOME"))
    env_text.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());

  const std::string program = (bin_ / "launcher").string();
  // The pointers refer to strings that outlive the posix_spawn call; the launcher gets the full
  // path of the placed binary as argv[0].
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn returns an error number rather than setting errno; pid_ is set only on success.
  if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start the launcher");
}

int LauncherRun::stop() {
  // With no child running, returns -1 without sending a signal.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 200 polls at 50 ms each give 10 s, after which SIGKILL follows and -1 is returned even though
  // the child is reaped.
  for (int i = 0; i < 200; ++i) {  // up to 10 s
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

int LauncherRun::wait_exit(std::chrono::milliseconds max_wait) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + max_wait;
  int status = 0;
  // On timeout, pid_ is kept, so a later stop() or the destructor still ends the child.
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

std::vector<std::string> LauncherRun::log() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  // A missing log file yields an empty list.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool LauncherRun::wait_log(const std::function<bool(const std::string&)>& match,
                           std::chrono::milliseconds max_wait) const {
  const auto end = std::chrono::steady_clock::now() + max_wait;
  for (;;) {
    const auto lines = log();
    if (std::any_of(lines.begin(), lines.end(), match)) return true;
    // The deadline is checked after a read, so even a zero wait looks at the log once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Matches whole lines exactly and does not wait.
bool LauncherRun::has_log(const std::string& line) const {
  const auto lines = log();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace e2e
