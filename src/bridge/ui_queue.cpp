/*
 * A queue with a single owner. Any thread appends with post under the mutex and wakes waiters. The
 * owning thread pops one task at a time and runs it with the lock released, so a running task may
 * post more. ScopedUiQueue installs itself as the process UI thread for its lifetime.
 */
#include "bridge/ui_queue.hpp"

#include <utility>

namespace bridge {

QueueUiThread::QueueUiThread() : owner_(std::this_thread::get_id()) {}

QueueUiThread::~QueueUiThread() {
  // Queued tasks are swapped out under the lock and destroyed after it is released, so their
  // destructors run without the mutex held.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
  }
}

bool QueueUiThread::is_current() const {
  return std::this_thread::get_id() == owner_;
}

void QueueUiThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

std::size_t QueueUiThread::run_pending() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return n;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // An empty std::function is skipped but still counted in the result.
    if (task) task();
    ++n;
  }
}

bool QueueUiThread::run_until(const std::function<bool()>& done,
                              std::chrono::milliseconds max_wait) {
  auto deadline = std::chrono::steady_clock::now() + max_wait;
  for (;;) {
    if (done()) return true;
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // On timeout, done() is asked once more, so a condition met at the last moment still yields
      // true.
      if (!cv_.wait_until(lock, deadline, [this] { return !tasks_.empty(); })) return done();
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (task) task();
  }
}

std::size_t QueueUiThread::queued() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

ScopedUiQueue::ScopedUiQueue() {
  set_ui_thread(this);
}

ScopedUiQueue::~ScopedUiQueue() {
  // Clears the global only if it still points here, so a different UI thread installed since is
  // left in place.
  if (ui_thread() == this) set_ui_thread(nullptr);
}

}  // namespace bridge
