// Pages for the bridge tests: a browser and a calling frame that record the scripts they run.
#pragma once

#include "bridge/browser.hpp"
#include "bridge/flags.hpp"

#include <atomic>
#include <cstdint>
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
  // The document shown: a test moves it on to stand for a navigation. Scripts for another
  // document are recorded in `dropped`.
  std::uint64_t document() const override { return shown.load(); }
  void run_script_in(std::uint64_t document, const std::string& script) override {
    if (document == shown.load()) {
      run_script(script);
      return;
    }
    std::lock_guard lock(mutex);
    dropped.push_back(script);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(scripts, {});
  }
  std::vector<std::string> taken_dropped() {
    std::lock_guard lock(mutex);
    return std::exchange(dropped, {});
  }
  std::mutex mutex;
  std::vector<std::string> scripts;
  std::vector<std::string> dropped;
  std::atomic<std::uint64_t> shown{0};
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
