#include "zun/library.hpp"

#include "zun/launcher.hpp"
#include "zun/log.hpp"
#include "zun/text.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace zun {
namespace {

constexpr auto kShutdownLimit = std::chrono::milliseconds(5000);

// What one bridge thread shares with the exports, kept alive by both.
struct Run {
  std::atomic<bool> stopping{false};  // the shutdown began: no game start, no publishing
  std::shared_ptr<std::atomic<bool>> silenced = std::make_shared<std::atomic<bool>>(false);
};

struct State {
  std::mutex mutex;  // guards everything below; never held while a command runs
  zun_page_callback callback = nullptr;
  void* context = nullptr;
  std::unique_ptr<std::thread> bridge_thread;
  std::shared_future<void> thread_ended;
  std::shared_ptr<Run> run;
  CLauncher* bridge = nullptr;
  std::function<void(const std::atomic<bool>&)> publish_pause;
};

// Never destroyed: a bridge thread may outlive the host's static objects (a host that exits
// without zun_shutdown, or an abandoned thread); a destroyed State would end the process with
// std::terminate for its joinable thread.
State& state() {
  static State* s = new State;
  return *s;
}

thread_local const std::atomic<bool>* own_stopping = nullptr;

void bridge_main(zun_page_callback callback, void* context, std::shared_ptr<Run> run,
                 std::promise<void> ended, std::promise<bool> published) {
  own_stopping = &run->stopping;
  bool answered = false;
  try {
    const std::shared_ptr<const std::atomic<bool>> stopping(run, &run->stopping);
    auto launcher = std::make_unique<CLauncher>(callback, context, run->silenced, stopping);
    if (!launcher->create_window()) log("cannot create launcher window");
    std::function<void(const std::atomic<bool>&)> pause;
    {
      std::lock_guard lock(state().mutex);
      pause = state().publish_pause;
    }
    if (pause) pause(run->stopping);
    bool publish = false;
    {
      std::lock_guard lock(state().mutex);
      // A shutdown that came before the publishing ends this bridge here.
      publish = !run->stopping.load();
      if (publish) state().bridge = launcher.get();
    }
    answered = true;
    published.set_value(publish);
    if (publish) launcher->run();
    {
      std::lock_guard lock(state().mutex);
      if (state().bridge == launcher.get()) state().bridge = nullptr;
    }
  } catch (const std::exception& e) {
    log("bridge thread failed: %s", e.what());
  }
  // Before publishing a failure breaks `published`, which zun_init takes as the end.
  if (!answered) published = std::promise<bool>();
  ended.set_value();
}

// Ends the current bridge; `at_exit`: the host is exiting without having called zun_shutdown,
// so the thread may no longer ask the host anything.
int shutdown_bridge(bool at_exit) {
  State& s = state();
  std::unique_ptr<std::thread> thread;
  std::shared_future<void> ended;
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(s.mutex);
    if (!s.bridge_thread) return 0;
    run = s.run;
    run->stopping.store(true);
    if (at_exit) run->silenced->store(true, std::memory_order_release);
    if (s.bridge) {
      // A server-list or arbiter transfer in flight ends within a fraction of a second, and
      // later ones return at once; no game starts after `stopping` was set.
      s.bridge->server_list.cancel_transfers();
      s.bridge->post_destroy();
    }
    thread = std::move(s.bridge_thread);
    ended = s.thread_ended;
    s.run.reset();
    s.bridge = nullptr;
  }
  if (ended.wait_for(kShutdownLimit) == std::future_status::ready) {
    thread->join();
  } else {
    log("the bridge thread did not end within 5000 ms; abandoned");
    run->silenced->store(true, std::memory_order_release);
    thread->detach();
  }
  return 0;
}

// Shuts the bridge down when the host exits without zun_shutdown.
struct ExitGuard {
  ~ExitGuard() {
    try {
      shutdown_bridge(true);
    } catch (...) {
    }
  }
};

}  // namespace

int library_init(zun_page_callback callback, void* context) {
  log("zun_init");
  static ExitGuard exit_guard;
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (s.bridge_thread) {
    log("zun_init: the bridge is already running");
    return 0;
  }
  s.callback = callback;
  s.context = context;
  auto run = std::make_shared<Run>();
  std::promise<void> ended;
  std::promise<bool> published;
  std::shared_future<void> thread_ended = ended.get_future().share();
  std::future<bool> ready = published.get_future();
  try {
    s.bridge_thread = std::make_unique<std::thread>(bridge_main, callback, context, run,
                                                    std::move(ended), std::move(published));
  } catch (const std::exception& e) {
    log("cannot start the bridge thread: %s", e.what());
    return 0;
  }
  s.thread_ended = thread_ended;
  s.run = run;
  const std::thread* mine = s.bridge_thread.get();
  lock.unlock();
  // A thread that dies before publishing breaks its promise; one that met a shutdown first
  // answers false, and the shutdown joins it.
  try {
    ready.get();
  } catch (const std::future_error&) {
    std::unique_ptr<std::thread> thread;
    {
      std::lock_guard relock(s.mutex);
      if (s.bridge_thread.get() == mine) {
        thread = std::move(s.bridge_thread);
        s.run.reset();
      }
    }
    if (thread) thread->join();
  }
  return 0;
}

void library_command(const char* command) {
  const std::string text = sanitize_utf8(command ? command : "");
  log("zun_command : %s", loggable(text).c_str());
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.bridge_thread || !s.bridge) return;
  s.bridge->queue_command(text);
}

int library_shutdown() {
  log("zun_shutdown");
  return shutdown_bridge(false);
}

bool shutdown_requested() {
  return own_stopping && own_stopping->load();
}

void set_publish_pause(std::function<void(const std::atomic<bool>&)> pause) {
  std::lock_guard lock(state().mutex);
  state().publish_pause = std::move(pause);
}

}  // namespace zun
