// "bg_thread": FIFO, one task at a time, stop semantics.
#include "bridge/bg_thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

using namespace bridge;

namespace {

// 1000 tasks from two threads must run in posting order with no two at once; overlap counts any
// task that starts while another is active.
TEST(BgThread, RunsTasksOneAtATimeInPostingOrderFromSeveralPosters) {
  BgThreadImpl bg;
  std::vector<int> order;  // touched only on the background thread
  std::atomic<int> active{0}, overlap{0};
  auto task = [&](int i) {
    return [&, i] {
      if (active.fetch_add(1) != 0) ++overlap;
      order.push_back(i);
      active.fetch_sub(1);
    };
  };
  // All 500 are posted before the second thread starts, so they must precede its tasks.
  for (int i = 0; i < 500; ++i) bg.post(task(i));
  // A second poster whose tasks must stay in its own order behind the first 500.
  std::thread other([&] {
    for (int i = 500; i < 1000; ++i) bg.post(task(i));
  });
  other.join();
  // stop waits for the queue to drain, which is what makes reading order afterwards valid.
  bg.stop();
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(overlap.load(), 0);
}

TEST(BgThread, StopFinishesQueuedTasksAndRefusesLaterOnes) {
  BgThreadImpl bg;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<int> ran{0};
  // The first task blocks until the gate opens, so stop is called while 50 tasks are still queued.
  bg.post([opened] { opened.wait(); });
  for (int i = 0; i < 50; ++i) bg.post([&] { ++ran; });
  std::thread stopper([&] { bg.stop(); });
  gate.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 50);

  // Posting after stop is refused, so ran stays at 50.
  bg.post([&] { ran += 1000; });
  bg.stop();  // a second stop does nothing
  EXPECT_EQ(ran.load(), 50);
}

// A task that throws must not end the thread: the following task still runs and reports its name.
TEST(BgThread, NamedAndSurvivesAThrowingTask) {
  BgThreadImpl bg;
  EXPECT_EQ(bg.name(), "bg_thread");
  EXPECT_FALSE(bg.is_current());
  std::promise<std::string> name;
  std::promise<bool> current;
  bg.post([] { throw std::runtime_error("escaped"); });
  bg.post([&] {
    // Thread names on Linux are limited to 16 bytes including the terminator.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
    current.set_value(bg.is_current());
  });
  EXPECT_EQ(name.get_future().get(), "bg_thread");
  EXPECT_TRUE(current.get_future().get());
}

// Leaving scope must run all 20 queued tasks before the object is gone.
TEST(BgThread, DestructorStopsAfterQueuedTasks) {
  std::atomic<int> ran{0};
  {
    BgThreadImpl bg;
    for (int i = 0; i < 20; ++i) bg.post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
