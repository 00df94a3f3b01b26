#include "browser/glib_ui_thread.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace browser {
namespace {

// Iterates the default main context until done() or a bounded number of iterations.
bool iterate_until(const std::function<bool()>& done) {
  for (int i = 0; i < 100000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE);
  return done();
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
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace browser
