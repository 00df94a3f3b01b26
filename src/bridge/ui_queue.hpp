// A UI thread for tests and tools: a FIFO queue owned by the thread that constructs it.
//
// Other threads `post`; the owning thread runs what is queued with `run_pending` or waits for
// work with `run_until`. Install it with bridge::set_ui_thread (ScopedUiQueue does both).
#pragma once

#include "bridge/ui_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace bridge {

class QueueUiThread : public UiThread {
 public:
  QueueUiThread();
  ~QueueUiThread() override;  // drops what is still queued

  bool is_current() const override;
  void post(std::function<void()> task) override;

  // Runs every task queued now (and those they queue) until the queue is empty; returns the
  // number run. Owning thread only.
  std::size_t run_pending();

  // Runs tasks as they arrive until done() is true (checked after each task and before
  // waiting) or max_wait has passed without done() becoming true; returns done(). Owning
  // thread only. max_wait is a safety bound, not a timing assertion.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds max_wait = std::chrono::seconds(20));

  std::size_t queued() const;

 private:
  std::thread::id owner_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// Constructs a QueueUiThread and installs it for the lifetime of the object.
class ScopedUiQueue : public QueueUiThread {
 public:
  ScopedUiQueue();
  ~ScopedUiQueue() override;
};

}  // namespace bridge
