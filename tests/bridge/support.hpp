// Pages for the bridge tests: a browser and a calling frame that record the scripts they run.
#pragma once

#include "bridge/browser.hpp"
#include "bridge/flags.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace bridge_test {

class RecordingBrowser : public bridge::Browser {
 public:
  void run_script(const std::string& script) override {
    std::lock_guard lock(mutex);
    scripts.push_back(script);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(scripts, {});
  }
  std::mutex mutex;
  std::vector<std::string> scripts;
};

class RecordingFrame : public bridge::CallFrame {
 public:
  void run_script(const std::string& script) override { scripts.push_back(script); }
  std::vector<std::string> scripts;
};

// Clears shutting_down around each test that may set it.
struct ShutdownGuard {
  ShutdownGuard() { bridge::shutting_down = false; }
  ~ShutdownGuard() { bridge::shutting_down = false; }
};

}  // namespace bridge_test
