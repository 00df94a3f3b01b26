// Runs the real launcher for one end-to-end test: an installed copy of its files in a fresh
// folder (so every run has its own data folder, launcher.ini and single-instance key), the
// event record of LAUNCHER_TEST_LOG, and an orderly stop (SIGTERM, then SIGKILL if need be).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

class LauncherRun {
 public:
  // Lays out <temp>/bin with the launcher and its web extension; ini, when not empty, becomes
  // bin/launcher.ini.
  explicit LauncherRun(const std::string& ini = {});
  ~LauncherRun();  // stop() and remove the folder

  void start(const std::vector<std::string>& arguments);
  // Asks the launcher to end and waits for it (bounded); returns its exit status or -1.
  int stop();
  // Waits for the launcher to end by itself; its exit status, or -1 when it still runs.
  int wait_exit(std::chrono::milliseconds max_wait);

  // The event record lines ("kind\ttext") so far.
  std::vector<std::string> log() const;
  // Waits until a record line satisfies match; false when none did within max_wait.
  bool wait_log(const std::function<bool(const std::string&)>& match,
                std::chrono::milliseconds max_wait) const;
  bool has_log(const std::string& line) const;

  const std::filesystem::path& bin() const { return bin_; }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path bin_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace e2e
