// The library's life: zun_init, zun_shutdown and commands in any order leave no thread and no
// socket behind; nothing starts a game once the shutdown began; a host that exits without
// zun_shutdown ends normally; socket folders of ended processes are cleared away.
#include "zun/helpers.hpp"
#include "zun/library.hpp"
#include "zun/log_lines.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::wait_until;

// With a link_prefix, counts only the entries that are symlinks whose target starts with it. A
// missing folder or an unreadable link counts as nothing, because errors go to ec.
std::size_t count_entries(const fs::path& folder, const std::string& link_prefix = {}) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (link_prefix.empty()) {
      ++n;
    } else {
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (!ec && target.string().rfind(link_prefix, 0) == 0) ++n;
    }
  }
  return n;
}

std::size_t threads() {
  // Each entry under /proc/self/task is one thread of this process.
  return count_entries("/proc/self/task");
}
std::size_t sockets() {
  // Socket descriptors appear in /proc/self/fd as links to "socket:[inode]".
  return count_entries("/proc/self/fd", "socket:");
}

// Waits (bounded) until `value()` equals `expected`: a joined thread leaves the task list a
// moment after it ended.
bool settles(const std::function<std::size_t()>& value, std::size_t expected) {
  return wait_until([&] { return value() == expected; }, 5s);
}

class ZunLifecycle : public ::testing::Test {
 protected:
  // Points the library's runtime folder at a fresh temporary folder, so socket_folders sees only
  // what this test leaves behind. A forked child inherits this setting.
  void SetUp() override { setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1); }
  void TearDown() override {
    // Shuts down and clears the publish hook even after a failed test, so neither leaks into the
    // next test.
    zun::library_shutdown();
    zun::set_publish_pause({});
  }
  std::size_t socket_folders() { return count_entries(runtime_dir); }

  testing_support::TempDir runtime_;
  // Declared after runtime_, which members are initialised in order of declaration and so is
  // constructed first.
  const fs::path runtime_dir = runtime_.path();
  zun_test::LogLines log;
  zun_test::FakePage page;
};

TEST_F(ZunLifecycle, OrdersOfInitAndShutdownLeaveNothingBehind) {
  enum Op { init, shutdown, login, shutdown_before_publishing };
  struct Case {
    const char* name;
    std::vector<Op> ops;
  } cases[] = {
      {"init, shutdown", {init, shutdown}},
      {"shutdown alone", {shutdown}},
      {"init twice", {init, init, login, shutdown}},
      {"shutdown twice", {init, login, shutdown, shutdown}},
      {"init again after a shutdown", {init, login, shutdown, init, login, shutdown}},
      {"shutdown before the bridge publishes itself", {shutdown_before_publishing}},
      {"then init", {shutdown_before_publishing, init, login, shutdown}},
  };
  // page keeps expressions across all cases, so logins is a running total that each wait_for and
  // the final check compare against.
  std::size_t logins = 0;
  for (const Case& c : cases) {
    log.clear();
    // The baseline is taken per case, so every order must return to the counts it started from.
    const std::size_t threads_before = threads(), sockets_before = sockets();
    for (const Op op : c.ops) {
      switch (op) {
        case init:
          zun::library_init(&zun_test::FakePage::callback, &page);
          break;
        case shutdown:
          zun::library_shutdown();
          break;
        case login:
          zun::library_command("login|u");
          EXPECT_TRUE(page.wait_for("l2w_getExeInfo", ++logins)) << c.name;
          break;
        case shutdown_before_publishing: {
          // The bridge thread holds before publishing until the shutdown has begun.
          std::mutex m;
          std::condition_variable cv;
          bool paused = false;
          // The hook reports that it has paused and then holds the bridge until stopping is set.
          // The 10 s bound keeps it from hanging if the shutdown never sets stopping.
          zun::set_publish_pause([&](const std::atomic<bool>& stopping) {
            {
              std::lock_guard lock(m);
              paused = true;
            }
            cv.notify_all();
            wait_until([&] { return stopping.load(); }, 10s);
          });
          // library_init runs on its own thread and is joined only after the main thread has
          // called the shutdown while the hook holds.
          std::thread initer([&] { zun::library_init(&zun_test::FakePage::callback, &page); });
          {
            std::unique_lock lock(m);
            EXPECT_TRUE(cv.wait_for(lock, testing_support::scaled(20s), [&] { return paused; }))
                << c.name;
          }
          zun::library_shutdown();
          initer.join();
          zun::set_publish_pause({});
          // logins is not incremented here, so the final count also shows that this command asked
          // the page nothing.
          zun::library_command("login|lost");  // no bridge: only logged
          break;
        }
      }
    }
    // Thread counts are polled for up to 5 s, because a joined thread leaves the task list with a
    // delay.
    EXPECT_TRUE(settles(threads, threads_before))
        << c.name << ": " << threads() << " threads, " << threads_before << " before";
    EXPECT_EQ(sockets(), sockets_before) << c.name;
    EXPECT_EQ(socket_folders(), 0u) << c.name;
    EXPECT_FALSE(log.contains("the bridge thread did not end within 5000 ms; abandoned")) << c.name;
  }
  EXPECT_EQ(page.questions("l2w_getExeInfo").size(), logins);
}

// The page answers the list question only once the shutdown has begun: the handler goes on,
// but starts no game.
TEST_F(ZunLifecycle, NoGameStartsOnceTheShutdownBegan) {
  const fs::path game = runtime_dir / "game.sh";
  // The script touches "started", so the file's existence shows whether the game ran. owner_all
  // makes the script executable.
  std::ofstream(game) << "#!/bin/sh\ntouch " << (runtime_dir / "started").string() << "\n";
  fs::permissions(game, fs::perms::owner_all);
  page.answer("l2w_getExeInfo", runtime_dir.string() + "|" + game.string());
  page.answer("l2w_getUserPermission", "0");
  // The handler is called from the page callback, with no lock held, so it can block here until
  // the shutdown has begun.
  page.on("l2w_getServerList", [](const zun_test::Question&) {
    // Runs on the bridge thread, which sees its own shutdown.
    wait_until([] { return zun::shutdown_requested(); }, 20s);
    return std::string("http://127.0.0.1:1/list.xml");  // nothing listens: the game would start
  });
  zun::library_init(&zun_test::FakePage::callback, &page);
  zun::library_command("login|u");
  zun::library_command("execute|en");
  ASSERT_TRUE(page.wait_for("l2w_getServerList"));
  EXPECT_FALSE(zun::shutdown_requested());  // not a bridge thread
  zun::library_shutdown();
  EXPECT_TRUE(log.contains("shutting down; the game is not started"));
  for (const std::string& line : log.lines()) {
    // A started game would log a line beginning with a quote and the script path.
    EXPECT_NE(line.rfind("\"" + game.string(), 0), 0u) << line;  // a start logs its command line
  }
  EXPECT_FALSE(log.contains("the bridge thread did not end within 5000 ms; abandoned"));
  EXPECT_FALSE(fs::exists(runtime_dir / "started"));
}

// A host that ends without zun_shutdown: the process exits normally, its socket folder gone.
TEST_F(ZunLifecycle, HostExitingWithoutShutdownEndsNormally) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child initialises the library, asks one question, and exits through std::exit without a
  // shutdown. Exit code 3 means the question never came.
  if (child == 0) {
    zun_test::FakePage child_page;
    zun::library_init(&zun_test::FakePage::callback, &child_page);
    zun::library_command("login|u");
    const bool asked = child_page.wait_for("l2w_getExeInfo");
    std::exit(asked ? 0 : 3);
  }
  int status = 0;
  pid_t done = 0;
  // done is the child's pid once it is reaped, -1 on error, or 0 if it is still running after 30
  // s. In that case it is killed and reaped so the test cannot hang.
  wait_until([&] { return (done = waitpid(child, &status, WNOHANG)) != 0; }, 30s);
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_EQ(done, child) << "the host did not end";
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  // The child used the same runtime folder, inherited through XDG_RUNTIME_DIR, so its folder must
  // be gone.
  EXPECT_EQ(socket_folders(), 0u);
}

TEST_F(ZunLifecycle, StaleSocketFoldersOfEndedProcessesAreRemoved) {
  const pid_t ended = testing_support::ended_pid();
  ASSERT_GT(ended, 0);
  const std::string dead = std::to_string(ended);
  const fs::path elsewhere = runtime_dir / "elsewhere";
  fs::create_directory(elsewhere);
  // The link case points at this folder, and the check at the end shows that the sweep did not
  // follow the link into it.
  std::ofstream(elsewhere / "window") << "";
  struct Case {
    std::string name;
    enum Kind { folder, file, link } kind;
    bool removed;
  } cases[] = {
      {"zun-" + dead + "-abc123", Case::folder, true},
      {"zun-" + std::to_string(getpid()) + "-abc123", Case::folder, false},  // this process
      {"zun-1-abc123", Case::folder, false},                                 // a running process
      {"zun-" + dead + "-abc1234", Case::folder, false},                     // not our name
      {"zun-" + dead + "-file01", Case::file, false},
      {"zun-" + dead + "-link01", Case::link, false},
  };
  for (const Case& c : cases) {
    const fs::path p = runtime_dir / c.name;
    if (c.kind == Case::folder) {
      fs::create_directory(p);
      std::ofstream(p / "window") << "";
    } else if (c.kind == Case::file) {
      std::ofstream(p) << "";
    } else {
      fs::create_directory_symlink(elsewhere, p);
    }
  }
  zun::library_init(&zun_test::FakePage::callback, &page);
  // One init and shutdown are enough to run the sweep of stale folders.
  zun::library_shutdown();
  for (const Case& c : cases) {
    // symlink_status does not follow links, so a dangling or intact link counts as left.
    const bool left = fs::symlink_status(runtime_dir / c.name).type() != fs::file_type::not_found;
    EXPECT_EQ(left, !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(elsewhere / "window"));
  EXPECT_TRUE(log.contains("removed the stale socket folder zun-" + dead + "-abc123"));
}

}  // namespace
