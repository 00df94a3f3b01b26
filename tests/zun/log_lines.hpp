// Collects the library's log lines in tests that link the library's core.
#pragma once

#include "zun/log.hpp"

#include "testing/wait.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zun_test {

class LogLines {
 public:
  LogLines() {
    zun::set_log_sink([this](const std::string& line) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      added_.notify_all();
    });
  }
  ~LogLines() { zun::set_log_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& line) {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Waits until `line` has been logged; false when it was not within timeout_ms (times the
  // slow-run factor of testing/wait.hpp).
  bool wait_for(const std::string& line, int timeout_ms = 15000) {
    std::unique_lock lock(mutex_);
    return added_.wait_for(
        lock, testing_support::scaled(std::chrono::milliseconds(timeout_ms)),
        [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace zun_test
