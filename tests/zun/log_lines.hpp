// Collects the library's log lines in tests that link the library's core.
#pragma once

#include "zun/log.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zun_test {

class LogLines {
 public:
  LogLines() {
    zun::set_log_sink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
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
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zun_test
