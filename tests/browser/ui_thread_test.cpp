/*
 * Tests that GlibUiThread runs posted tasks on the GLib default main context. Tasks posted from
 * another thread run in posting order and see is_current() as true, post never runs a task inline,
 * a task posted from a task runs after those already queued, and destroying the object drops what
 * is queued. iterate_until pumps the context by hand, so tasks run only while it spins.
 */
#include "browser/glib_ui_thread.hpp"

#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace browser {
namespace {

// Runs what is ready on the default main context until done() holds (bounded).
bool iterate_until(const std::function<bool()>& done) {
  return testing_support::wait_until(
      [&] {
        // Non-blocking iterations (FALSE) keep going while sources are ready; wait_until retries
        // until done() holds or ten seconds pass.
        while (!done() && g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      std::chrono::seconds(10));
}

TEST(GlibUiThread, RunsPostsFromAnyThreadInOrderOnTheMainContext) {
  GlibUiThread ui;
  EXPECT_TRUE(ui.is_current());
  std::vector<int> seen;
  bool ran_on_ui = true;
  std::thread worker([&] {
    EXPECT_FALSE(ui.is_current());
    for (int i = 0; i < 1000; ++i)
      ui.post([&, i] {
        ran_on_ui = ran_on_ui && ui.is_current();
        seen.push_back(i);
      });
  });
  // Joining first means all 1000 tasks are queued before any runs, so the order seen depends on
  // the queue alone.
  worker.join();
  ASSERT_TRUE(iterate_until([&] { return seen.size() == 1000; }));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_TRUE(ran_on_ui);
}

TEST(GlibUiThread, NeverRunsInlineAndTasksPostedByTasksRunLater) {
  GlibUiThread ui;
  std::vector<std::string> order;
  ui.post([&] {
    order.push_back("first");
    ui.post([&] { order.push_back("third"); });
  });
  ui.post([&] { order.push_back("second"); });
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(iterate_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(GlibUiThread, DropsWhatIsQueuedWhenDestroyed) {
  bool ran = false;
  {
    GlibUiThread ui;
    ui.post([&] { ran = true; });
  }
  // A task of the same priority posted afterwards: had the dropped one stayed queued, it would
  // have run first.
  bool marker = false;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &marker, nullptr);
  ASSERT_TRUE(iterate_until([&] { return marker; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace browser
