// The real launcher for the tests that run it: an installed copy of its files in a fresh folder
// (so it has its own data folder, launcher.ini, runtime folder and with it its own
// single-instance key), the launchers started from that copy, and the event record they write
// (LAUNCHER_TEST_LOG). LauncherRun is the common case: one installation, one launcher, an
// orderly stop.
#pragma once

#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class LauncherInstall {
 public:
  // Lays out <folder>/bin with the launcher, its web extension and the modules it loads; ini, when
  // not empty, becomes bin/launcher.ini.
  explicit LauncherInstall(const std::string& ini = {});
  LauncherInstall(const LauncherInstall&) = delete;
  LauncherInstall& operator=(const LauncherInstall&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  // The folder of the launcher, its web extension, its modules and launcher.ini.
  const std::filesystem::path& bin() const { return bin_; }
  // XDG_RUNTIME_DIR of this copy's launchers (0700).
  std::filesystem::path runtime_dir() const { return root() / "run"; }

  // {bin/launcher, arguments...}: the command line of a launcher of this copy.
  std::vector<std::string> command(const std::vector<std::string>& arguments) const;
  // Starts argv (see command) with this copy's environment: the event record, the runtime
  // folder, no D-Bus session bus, a cache folder of its own unless XDG_CACHE_HOME is set.
  // extra_env entries ("NAME=value") replace any of those. The launcher's output is the test's.
  // The process is killed when the Child goes, if it still runs.
  std::unique_ptr<Child> launch(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extra_env = {}) const;

  // The event record lines ("kind\ttext") so far.
  std::vector<std::string> log() const;
  // Waits until a record line satisfies match; false when none did within max_wait.
  bool wait_log(const std::function<bool(const std::string&)>& match,
                std::chrono::milliseconds max_wait) const;
  bool has_log(const std::string& line) const;

 private:
  TempDir dir_;
  std::filesystem::path bin_;
};

// One launcher of its own installation.
class LauncherRun {
 public:
  explicit LauncherRun(const std::string& ini = {}) : install_(ini) {}
  ~LauncherRun() { stop(); }  // before the installation goes

  // Starts the launcher with these arguments (after the program name).
  void start(const std::vector<std::string>& arguments,
             const std::vector<std::string>& extra_env = {});
  // Asks the launcher to end (SIGTERM) and waits for it up to 10 s, then kills it. Returns its
  // status as waitpid gives it, or -1 when it had to be killed or never ran.
  int stop();
  // Waits for the launcher to end by itself; its status as waitpid gives it, or -1 when it still
  // runs.
  int wait_exit(std::chrono::milliseconds max_wait);

  std::vector<std::string> log() const { return install_.log(); }
  bool wait_log(const std::function<bool(const std::string&)>& match,
                std::chrono::milliseconds max_wait) const {
    return install_.wait_log(match, max_wait);
  }
  bool has_log(const std::string& line) const { return install_.has_log(line); }

  const LauncherInstall& install() const { return install_; }
  const std::filesystem::path& bin() const { return install_.bin(); }
  // The running launcher's process id, -1 when none runs.
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Whether the running launcher has a file mapped whose path contains name (a shared library
  // it loaded, for instance); false when none runs.
  bool maps(const std::string& name) const;

 private:
  LauncherInstall install_;
  std::unique_ptr<Child> process_;
};

}  // namespace testing_support
