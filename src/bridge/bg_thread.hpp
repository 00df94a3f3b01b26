// The background thread "bg_thread" on which `async` page functions run.
//
// One instance, owned by the API host (shared owner), created by its `start` and stopped by its
// `stop`; modules get a plain pointer through `attach`. Tasks run one at a time in posting order.
// `stop` lets the running task and every task queued before it finish, then ends the thread;
// tasks posted after the stop request never run (they are destroyed with the thread object).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <thread>

namespace bridge {

class BgThread {
 public:
  virtual ~BgThread() = default;
  // Queues task; it runs on the background thread after all tasks queued before it. Any thread.
  virtual void post(std::function<void()> task) = 0;
  // Finishes the queued tasks, ends the thread and waits for it. Never call it from the
  // background thread itself. A second call does nothing.
  virtual void stop() = 0;
};

class BgThreadImpl : public BgThread {
 public:
  // Starts the thread (named `name` for debuggers; Linux keeps the first 15 bytes) and returns
  // once it runs.
  explicit BgThreadImpl(std::string name = "bg_thread");
  ~BgThreadImpl() override;  // stops when still running

  void post(std::function<void()> task) override;
  void stop() override;

  const std::string& name() const { return name_; }
  // True on the background thread.
  bool is_current() const;

 private:
  std::string name_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace bridge
