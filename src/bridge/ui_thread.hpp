// The UI thread as the bridge sees it: a queue of tasks run one at a time on one thread.
//
// In the launcher the browser host implements it over the GLib main context of the main thread
// (g_main_context_invoke / g_idle_add); tests use `QueueUiThread` (bridge/ui_queue.hpp). The
// entry code installs one instance with `set_ui_thread` before anything posts, and removes it
// (set_ui_thread(nullptr)) only after the bridge has stopped. Every page script runs on the UI
// thread; work produced on other threads reaches it through `post_to_ui`.
#pragma once

#include <functional>

namespace bridge {

class UiThread {
 public:
  virtual ~UiThread() = default;
  // True when called on the UI thread. Any thread.
  virtual bool is_current() const = 0;
  // Queues task to run on the UI thread after every task queued before it. Any thread; never
  // runs the task inline. Tasks still queued when the loop ends are destroyed without running.
  virtual void post(std::function<void()> task) = 0;
};

// Installs the process-wide UI thread (nullptr removes it). Not thread-safe against concurrent
// posts: call at start-up and after shutdown only.
void set_ui_thread(UiThread* ui) noexcept;
UiThread* ui_thread() noexcept;

// True on the UI thread; false when none is installed.
bool on_ui_thread() noexcept;

// Posts task to the UI thread; without an installed UI thread the task is dropped.
void post_to_ui(std::function<void()> task);

}  // namespace bridge
