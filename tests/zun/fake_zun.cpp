// A stand-in bridge library for the binding's tests: zun_command blocks until the test releases
// it, the calls are counted, and the test may ask the page questions through the callback that
// zun_init was given, from a thread of its choosing.
#include "zun/zun.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {
std::mutex m;
std::condition_variable cv;
bool released = false;
std::atomic<int> inits{0}, commands{0}, shutdowns{0};
std::atomic<zun_page_callback> page_callback{nullptr};
std::atomic<void*> page_context{nullptr};
}  // namespace

extern "C" {
int zun_init(zun_page_callback callback, void* context) {
  page_callback = callback;
  page_context = context;
  return ++inits;
}
void zun_command(const char*) {
  ++commands;
  std::unique_lock lock(m);
  cv.wait(lock, [] { return released; });
  released = false;
}
int zun_shutdown(void) {
  return ++shutdowns;
}

// For the test.
void fake_release() {
  std::lock_guard lock(m);
  released = true;
  cv.notify_all();
}
int fake_inits() {
  return inits;
}
int fake_commands() {
  return commands;
}
int fake_shutdowns() {
  return shutdowns;
}
// Asks the page as the library's thread would; "" before zun_init.
const char* fake_ask(const char* expression) {
  const zun_page_callback callback = page_callback;
  return callback ? callback(page_context, expression) : "";
}
}
