#include "zun/library.hpp"

#include "zun/launcher.hpp"
#include "zun/log.hpp"
#include "zun/text.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace zun {
namespace {

constexpr auto shutdown_limit = std::chrono::milliseconds(5000);

struct State {
  std::mutex mutex;  // guards everything below; never held while a command runs
  zun_page_callback callback = nullptr;
  void* context = nullptr;
  std::unique_ptr<std::thread> bridge_thread;
  std::shared_future<void> thread_ended;
  CLauncher* bridge = nullptr;
  std::shared_ptr<std::atomic<bool>> silenced;
};

State& state() {
  static State s;
  return s;
}

void bridge_main(zun_page_callback callback, void* context,
                 std::shared_ptr<std::atomic<bool>> silenced, std::promise<void> ended,
                 std::promise<bool> published) {
  try {
    auto launcher = std::make_unique<CLauncher>(callback, context, silenced);
    if (!launcher->create_window()) log("cannot create launcher window");
    {
      std::lock_guard lock(state().mutex);
      state().bridge = launcher.get();
    }
    published.set_value(true);
    launcher->run();
    {
      std::lock_guard lock(state().mutex);
      if (state().bridge == launcher.get()) state().bridge = nullptr;
    }
  } catch (const std::exception& e) {
    // Before publishing this leaves `published` broken, which zun_init takes as the end.
    log("bridge thread failed: %s", e.what());
  }
  ended.set_value();
}

}  // namespace

int library_init(zun_page_callback callback, void* context) {
  log("zun_init");
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (s.bridge_thread) {
    log("zun_init: the bridge is already running");
    return 0;
  }
  s.callback = callback;
  s.context = context;
  s.silenced = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> ended;
  std::promise<bool> published;
  s.thread_ended = ended.get_future().share();
  std::future<bool> ready = published.get_future();
  try {
    s.bridge_thread = std::make_unique<std::thread>(bridge_main, callback, context, s.silenced,
                                                    std::move(ended), std::move(published));
  } catch (const std::exception& e) {
    log("cannot start the bridge thread: %s", e.what());
    s.thread_ended = {};
    return 0;
  }
  lock.unlock();
  // A thread that dies before publishing breaks its promise.
  try {
    ready.get();
  } catch (const std::future_error&) {
    std::lock_guard relock(s.mutex);
    if (s.bridge_thread) s.bridge_thread->join();
    s.bridge_thread.reset();
  }
  return 0;
}

void library_command(const char* command) {
  const std::string text = sanitize_utf8(command ? command : "");
  log("zun_command : %s", text.c_str());
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.bridge_thread || !s.bridge) return;
  s.bridge->queue_command(text);
}

int library_shutdown() {
  log("zun_shutdown");
  State& s = state();
  std::unique_ptr<std::thread> thread;
  std::shared_future<void> ended;
  std::shared_ptr<std::atomic<bool>> silenced;
  {
    std::lock_guard lock(s.mutex);
    if (!s.bridge_thread) return 0;
    if (s.bridge) s.bridge->post_destroy();
    thread = std::move(s.bridge_thread);
    ended = s.thread_ended;
    silenced = s.silenced;
    s.bridge = nullptr;
  }
  if (ended.wait_for(shutdown_limit) == std::future_status::ready) {
    thread->join();
  } else {
    log("the bridge thread did not end within 5000 ms; abandoned");
    silenced->store(true, std::memory_order_release);
    thread->detach();
  }
  return 0;
}

}  // namespace zun
