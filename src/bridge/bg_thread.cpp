#include "bridge/bg_thread.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <future>
#include <utility>

namespace bridge {

BgThreadImpl::BgThreadImpl(std::string name)
    : name_(std::move(name)), work_(boost::asio::make_work_guard(io_)) {
  std::promise<void> running;
  auto started = running.get_future();
  thread_ = std::thread([this, running = std::move(running)]() mutable {
    // Linux thread names hold 15 bytes.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    id_ = std::this_thread::get_id();
    running.set_value();
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A task let an exception escape: drop it and keep serving the queue.
      }
    }
  });
  started.wait();
}

BgThreadImpl::~BgThreadImpl() {
  stop();
}

void BgThreadImpl::post(std::function<void()> task) {
  boost::asio::post(io_, std::move(task));
}

void BgThreadImpl::stop() {
  if (!thread_.joinable()) return;
  // The stop request queues behind every task posted before it: those still run.
  boost::asio::post(io_, [this] {
    work_.reset();
    io_.stop();
  });
  thread_.join();
}

bool BgThreadImpl::is_current() const {
  return std::this_thread::get_id() == id_;
}

}  // namespace bridge
