// ZunAPI_Impl, the launcher's binding of libzun.so, with the built library, a UI queue for the
// UI thread and a browser whose page answers the library's questions like the launcher's page.
#include "api/zun_api.hpp"
#include "bridge/ui_queue.hpp"
#include "zun/helpers.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::wait_until;

class PageBrowser : public bridge::Browser {
 public:
  void run_script(const std::string& script) override {
    scripts.push_back(script);
    static const std::string call = "launcher._zun_callback_result(";
    if (!answering || script.rfind(call, 0) != 0) return;
    const std::size_t comma = script.find(",(");
    const int id = std::stoi(script.substr(call.size(), comma - call.size()));
    const std::string expression =
        script.substr(comma + 2, script.size() - comma - 2 - std::string(") || '')").size());
    const zun_test::Question q = zun_test::parse_question(expression);
    module->zun_callback_result(id, q.function == "l2w_getExeInfo" ? "/games/vael" : "");
  }
  bool saw(const std::string& script) const {
    return std::find(scripts.begin(), scripts.end(), script) != scripts.end();
  }
  std::vector<std::string> scripts;
  ZunAPI_Impl* module = nullptr;
  bool answering = true;
};

struct Binding {
  Binding(std::string name, fs::path folder)
      : module(std::make_shared<ZunAPI_Impl>(std::move(name), std::move(folder))),
        browser(std::make_shared<PageBrowser>()) {
    browser->module = module.get();
    module->attach(browser, nullptr);
  }
  bridge::ScopedUiQueue ui;
  std::shared_ptr<ZunAPI_Impl> module;
  std::shared_ptr<PageBrowser> browser;
};

bool asked(const PageBrowser& b, const std::string& function) {
  for (const auto& s : b.scripts) {
    if (s.find(","
               "(" +
               function + "(") != std::string::npos)
      return true;
  }
  return false;
}

TEST(ZunBinding, LoadFailureIsReportedAndRetried) {
  const testing_support::TempDir temp;
  const fs::path& folder = temp.path();
  {
    Binding b("libzun.so", folder);
    b.module->zun_command("login|p");
    EXPECT_TRUE(b.browser->saw("console.error(\"could not load YOL.DLL\")"));
    fs::copy_file(fs::path(LAUNCHER_BIN_DIR) / "libzun.so", folder / "libzun.so");
    b.module->zun_command("login|p");
    EXPECT_TRUE(b.ui.run_until([&] { return asked(*b.browser, "l2w_getExeInfo"); }));
  }
}

TEST(ZunBinding, MissingEntriesAreReported) {
  Dl_info info{};
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&std::printf), &info));
  const fs::path libc = info.dli_fname;
  Binding b(libc.filename().string(), libc.parent_path());
  b.module->zun_command("login|p");
  EXPECT_TRUE(b.browser->saw("console.error(\"DLL has no zun_* functions\")"));
}

// One question: first a wrong id, then no answer until the timeout. Its late answer, once the
// next question is pending, is reported as an unexpected id and changes nothing.
TEST(ZunBinding, UnexpectedIdTimeoutAndLateAnswer) {
  Binding b("libzun.so", LAUNCHER_BIN_DIR);
  b.browser->answering = false;
  b.module->zun_command("login|p");
  ASSERT_TRUE(b.ui.run_until([&] { return asked(*b.browser, "l2w_getExeInfo"); }));
  EXPECT_TRUE(b.browser->saw("launcher._zun_callback_result(1,(l2w_getExeInfo() || '') || '')"));
  b.module->zun_callback_result(5, "x");
  EXPECT_TRUE(
      b.browser->saw("console.error(\"ZUN callback result with unexpected id, (current)\",5,\"!= "
                     "(expected)\",1)"));
  EXPECT_TRUE(b.ui.run_until(
      [&] { return b.browser->saw("console.error(\"ZUN callback result timeout, #\",1)"); }));
  // The bridge thread asks its next question only after it took the empty answer.
  b.module->zun_command("login|q");
  ASSERT_TRUE(b.ui.run_until([&] {
    return b.browser->saw("launcher._zun_callback_result(2,(l2w_getExeInfo() || '') || '')");
  }));
  b.module->zun_callback_result(1, "late");
  EXPECT_TRUE(
      b.browser->saw("console.error(\"ZUN callback result with unexpected id, (current)\",1,\"!= "
                     "(expected)\",2)"));
  b.module->zun_callback_result(2, "/games/vael");
}

TEST(ZunBinding, AnswerWithoutAQuestionIsReported) {
  Binding b("libzun.so", LAUNCHER_BIN_DIR);
  b.module->zun_callback_result(7, "x");
  EXPECT_TRUE(
      b.browser->saw("console.error(\"ZUN callback result when no pending callback, #\",7)"));
}

TEST(ZunBinding, AnsweredQuestionsReachTheLibrary) {
  Binding b("libzun.so", LAUNCHER_BIN_DIR);
  b.module->zun_command("login|p");
  ASSERT_TRUE(b.ui.run_until([&] { return asked(*b.browser, "l2w_getExeInfo"); }));
  b.ui.run_pending();
  for (const auto& s : b.browser->scripts)
    EXPECT_EQ(s.rfind("console.error", 0), std::string::npos) << s;
}

// The stand-in library: one command in flight at a time, zun_init once per module, zun_shutdown
// at teardown after the worker has ended.
TEST(ZunBinding, OneCommandAtATimeAndInitOnce) {
  void* fake = dlopen(ZUN_FAKE_DIR "/libzun_fake.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(fake) << dlerror();
  const auto call = [&](const char* name) {
    return reinterpret_cast<int (*)()>(dlsym(fake, name));
  };
  const auto release = reinterpret_cast<void (*)()>(dlsym(fake, "fake_release"));
  // Quotes of both kinds are escaped in the console reports' literals.
  const std::string busy = "console.error(\"previous ZUN DLL call didn\\'t finish yet\")";
  {
    Binding b("libzun_fake.so", ZUN_FAKE_DIR);
    b.module->zun_command("login|a");
    wait_until([&] { return call("fake_commands")() >= 1; }, 5s);
    ASSERT_EQ(call("fake_commands")(), 1);
    b.module->zun_command("execute|en");  // the first is still running: dropped
    EXPECT_TRUE(b.browser->saw(busy));
    release();
    b.browser->scripts.clear();
    wait_until(
        [&] {  // accepted again once the worker has ended
          b.browser->scripts.clear();
          b.module->zun_command("execute|en");
          return !b.browser->saw(busy);
        },
        5s);
    EXPECT_FALSE(b.browser->saw(busy));
    wait_until([&] { return call("fake_commands")() >= 2; }, 5s);
    EXPECT_EQ(call("fake_commands")(), 2);
    EXPECT_EQ(call("fake_inits")(), 1);
    EXPECT_EQ(call("fake_shutdowns")(), 0);
    release();  // lets the teardown's wait for the worker end
  }
  EXPECT_EQ(call("fake_shutdowns")(), 1);
  EXPECT_EQ(call("fake_inits")(), 1);
}

// The timeout of a question that the page answered late must not settle the next question. The
// test is the UI thread, so the order is fixed: question 1's expression and its timeout task are
// queued, its late answer arrives, the library asks question 2, and only then does the timeout
// task of question 1 run.
TEST(ZunBinding, TimeoutSettlesOnlyItsOwnQuestion) {
  void* fake = dlopen(ZUN_FAKE_DIR "/libzun_fake.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(fake) << dlerror();
  const auto commands = reinterpret_cast<int (*)()>(dlsym(fake, "fake_commands"));
  const auto release = reinterpret_cast<void (*)()>(dlsym(fake, "fake_release"));
  const auto ask = reinterpret_cast<const char* (*)(const char*)>(dlsym(fake, "fake_ask"));
  ASSERT_TRUE(commands && release && ask);

  Binding b("libzun_fake.so", ZUN_FAKE_DIR);
  b.module->set_callback_timeout(std::chrono::milliseconds(50));
  b.browser->answering = false;
  const int commands_before = commands();
  b.module->zun_command("login|a");  // the worker calls zun_init, which keeps the callback
  wait_until([&] { return commands() != commands_before; }, 10s);
  ASSERT_EQ(commands(), commands_before + 1);
  release();

  std::string first, second;
  std::thread library_thread([&] {
    first = ask("l2w_first() || ''");
    second = ask("l2w_second() || ''");
  });
  const auto wait_queued = [&](std::size_t n) {
    return wait_until([&] { return b.ui.queued() >= n; }, 10s, 5ms);
  };
  EXPECT_TRUE(wait_queued(2));  // question 1's expression and, its time being up, its timeout
  b.module->set_callback_timeout(std::chrono::minutes(1));  // question 2 waits for its answer
  b.module->zun_callback_result(1, "late");
  EXPECT_TRUE(wait_queued(3));  // question 2's expression, behind the timeout of question 1
  b.ui.run_pending();
  EXPECT_TRUE(b.browser->saw("console.error(\"ZUN callback result timeout, #\",1)"));
  b.module->zun_callback_result(2, "answer 2");
  library_thread.join();
  EXPECT_EQ(first, "late");
  EXPECT_EQ(second, "answer 2");
  b.ui.run_pending();
  for (const auto& s : b.browser->scripts) {
    EXPECT_EQ(s.find("unexpected id"), std::string::npos) << s;
    EXPECT_EQ(s.find("no pending callback"), std::string::npos) << s;
  }
}

}  // namespace
