// A stand-in bridge library for the binding's tests: zun_command blocks until the test releases
// it, and the calls are counted.
#include "zun/zun.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {
std::mutex m;
std::condition_variable cv;
bool released = false;
std::atomic<int> inits{0}, commands{0}, shutdowns{0};
}  // namespace

extern "C" {
int zun_init(zun_page_callback, void*) { return ++inits; }
void zun_command(const char*) {
  ++commands;
  std::unique_lock lock(m);
  cv.wait(lock, [] { return released; });
  released = false;
}
int zun_shutdown(void) { return ++shutdowns; }

// For the test.
void fake_release() {
  std::lock_guard lock(m);
  released = true;
  cv.notify_all();
}
int fake_inits() { return inits; }
int fake_commands() { return commands; }
int fake_shutdowns() { return shutdowns; }
}
