// What frames of other origins may do, and the details a page sees, in the real launcher under
// Xvfb: foreign frames come from a second loopback server (another origin); clicks are real X
// events (xdotool) and the background is read back from the screen.
#include "e2e/http_server.hpp"
#include "e2e/launcher_run.hpp"
#include "e2e/page_report.hpp"
#include "testing/child.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (Bool, Status) that gtest's own names would meet.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;
constexpr auto kMaxWait = 45s;  // a safety bound for a loaded machine, not a timing goal

const std::filesystem::path& kPages = test_pages();

std::size_t count_log(const LauncherRun& run, const std::string& prefix) {
  const auto lines = run.log();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), starts_with(prefix)));
}

using testing_support::shell_output;

// The launcher's main window (its shown window titled as the page is; the splash is not), or 0.
Window main_window(Display* display, pid_t pid, const std::string& title) {
  std::istringstream ids(shell_output("xdotool search --all --pid " + std::to_string(pid) +
                                      " --name '^" + title + "$' 2>/dev/null"));
  Window best = 0;
  long best_area = 1;
  for (std::string id; std::getline(ids, id);) {
    const Window w = std::strtoul(id.c_str(), nullptr, 10);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, w, &a) || a.map_state != IsViewable) continue;
    if (static_cast<long>(a.width) * a.height > best_area) {
      best = w;
      best_area = static_cast<long>(a.width) * a.height;
    }
  }
  return best;
}

class PageRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    // These tests click with the display's one pointer and read its screen back: no other
    // test that presses the pointer runs meanwhile.
    display_lock_ = std::make_unique<testing_support::PointerLock>();
    // The server may be resetting after its last client left.
    testing_support::wait_until([&] { return (display_ = XOpenDisplay(nullptr)) != nullptr; }, 5s,
                                100ms);
    ASSERT_NE(display_, nullptr);
    // A window that went away or a point off the screen fails the call, not the test program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    display_lock_.reset();
  }

  Window wait_window(const LauncherRun& run, const std::string& title) {
    Window w = 0;
    testing_support::wait_until([&] { return (w = main_window(display_, run.pid(), title)) != 0; },
                                45s, 100ms);
    return w;
  }
  // Moves the pointer over (x, y) of the window, a pixel back and forth, until arrived() says
  // the page sees it (the engine takes input only once the page is on the screen).
  bool hover(Window w, int x, int y, const std::function<bool()>& arrived) {
    raise(w);
    // Each try moves the pointer a pixel, then gives the page half a second to see it.
    int moves = 0;
    return testing_support::wait_until(
        [&] {
          shell_output("xdotool mousemove --window " + std::to_string(w) + " " +
                       std::to_string(x + moves++ % 2) + " " + std::to_string(y));
          return testing_support::wait_until(arrived, 500ms, 50ms);
        },
        30s, 0ms);
  }
  // Starts the launcher on the isolation page with a foreign frame in `mode` and clicks once
  // into that frame, when the frame sees the pointer over it.
  void click_foreign_frame(LauncherRun& run, HttpServer& server, HttpServer& foreign,
                           const std::string& mode) {
    run.start({"--url=" + server.url("/isolation.html?frame=clicky.html?mode=" + mode +
                                     "&foreign=" + std::to_string(foreign.port()))});
    ASSERT_TRUE(foreign.wait_report("ready", kMaxWait));
    const Window w = wait_window(run, "isolation");
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(hover(w, 200, 150, [&] { return foreign.wait_report("hover", 0ms).has_value(); }));
    click(w, 200, 150, 1);
  }
  // Every launcher window opens at the same place: the one under test goes on top of any
  // other test's window, so the pointer meets it.
  void raise(Window w) { shell_output("xdotool windowraise " + std::to_string(w)); }
  // A real click at (x, y) of the window.
  void click(Window w, int x, int y, int button) {
    raise(w);
    shell_output("xdotool mousemove --window " + std::to_string(w) + " " + std::to_string(x) + " " +
                 std::to_string(y) + " click " + std::to_string(button));
  }
  // The screen's colour at (x, y) of the window, as 0xRRGGBB.
  unsigned long pixel(Window w, int x, int y) {
    int root_x = 0, root_y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), x, y, &root_x, &root_y, &child);
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), root_x, root_y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }

  Display* display_ = nullptr;
  std::unique_ptr<testing_support::PointerLock> display_lock_;
};

// A frame of another origin without a click: every pop-up and every way of taking the main view
// is refused; the vendor page keeps its own scripted pop-ups.
TEST_F(PageRules, ForeignFrameWithoutAClickOpensNothingAndKeepsTheMainView) {
  HttpServer server(kPages);
  HttpServer foreign(kPages);
  LauncherRun run;
  run.start({"--url=" + server.url("/isolation.html?frame=flood.html&foreign=" +
                                   std::to_string(foreign.port()))});
  expect_report(server, "isolation", 2);
  // The page's own pop-ups come after the frame's flood, in order.
  EXPECT_TRUE(run.wait_log(starts_with("external\t" + server.url("/own-open.html")), kMaxWait));
  EXPECT_TRUE(run.wait_log(starts_with("popup\tcreated"), kMaxWait));
  EXPECT_EQ(count_log(run, "external\t" + foreign.url("/")), 0u);
  EXPECT_EQ(count_log(run, "external-refused\t" + foreign.url("/flood-open.html")), 10u);
  EXPECT_EQ(count_log(run, "popup\tcreated"), 1u);
  for (const char* path : {"/flood-named.html", "/flood-blank.html"})
    EXPECT_EQ(foreign.hits(path), 0) << path;
  EXPECT_EQ(count_log(run, "load-finished\t" + foreign.url("/evil.html")), 0u);
  EXPECT_EQ(count_log(run, "title\tevil"), 0u);
}

// With the user's click in it, the frame opens a few windows and no more.
TEST_F(PageRules, ForeignFrameWithAClickOpensAFewWindows) {
  HttpServer server(kPages);
  HttpServer foreign(kPages);
  LauncherRun run;
  ASSERT_NO_FATAL_FAILURE(click_foreign_frame(run, server, foreign, "flood"));
  ASSERT_TRUE(foreign.wait_report("clicked", kMaxWait));
  // 13 asked: 3 granted, the other 10 refused.
  EXPECT_TRUE(run.wait_log(
      [&](const std::string&) {
        return count_log(run, "external-refused\t" + foreign.url("/click-open.html")) +
                   count_log(run, "popup-refused\t" + foreign.url("/click-named.html")) ==
               10;
      },
      kMaxWait));
  EXPECT_EQ(count_log(run, "external\t" + foreign.url("/click-open.html")), 3u);
  EXPECT_EQ(foreign.hits("/click-named.html"), 0);
}

// With the user's click in it, the frame may navigate the main view.
TEST_F(PageRules, ForeignFrameWithAClickNavigatesTheMainView) {
  HttpServer server(kPages);
  HttpServer foreign(kPages);
  LauncherRun run;
  ASSERT_NO_FATAL_FAILURE(click_foreign_frame(run, server, foreign, "top"));
  EXPECT_TRUE(
      run.wait_log(starts_with("load-finished\t" + foreign.url("/evil.html?clicked")), kMaxWait));
  EXPECT_EQ(count_log(run, "navigation-refused\t"), 0u);
}

TEST_F(PageRules, OpaqueOriginFramesGetNoLauncher) {
  HttpServer server(kPages);
  LauncherRun run;
  run.start({"--url=" + server.url("/sandbox.html")});
  expect_report(server, "sandbox", 12);
}

TEST_F(PageRules, ApiCallIsAFunctionAndEachAnswerSettlesOnItsOwn) {
  HttpServer server(kPages);
  LauncherRun run;
  run.start({"--url=" + server.url("/compat.html")});
  expect_report(server, "compat", 11);
}

// Right clicks on a link, a picture, a text field and a selection: no menu at all without
// enable-menu; with it, the engine's items, a separator and the five commands.
TEST_F(PageRules, ContextMenuEverywhereOnlyWithEnableMenu) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enable-menu" : "no switch");
    HttpServer server(kPages);
    LauncherRun run;
    std::vector<std::string> args{"--url=" + server.url("/menu.html")};
    if (enabled) args.push_back("--enable-menu");
    run.start(args);
    ASSERT_TRUE(run.wait_log(starts_with("title\tmenu ready"), kMaxWait));
    const Window w = wait_window(run, "menu ready");
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(hover(w, 300, 400, [&] { return run.has_log("title\tmenu hover"); }));
    const std::array<std::pair<int, int>, 4> spots{{{60, 40}, {60, 130}, {60, 220}, {60, 295}}};
    std::size_t clicked = 0;
    for (const auto& [x, y] : spots) {
      click(w, x, y, 3);
      ++clicked;
      ASSERT_TRUE(run.wait_log(
          [&](const std::string&) { return count_log(run, "context-menu\t") == clicked; },
          kMaxWait))
          << x << "," << y;
      shell_output("xdotool key Escape");
    }
    for (const auto& line : run.log()) {
      if (line.rfind("context-menu\t", 0) != 0) continue;
      if (!enabled) {
        EXPECT_EQ(line, "context-menu\t");
        continue;
      }
      const std::string ours = "-|show-devtools|reload|test-page|test-downloading|test-patching";
      ASSERT_GE(line.size(), ours.size()) << line;
      EXPECT_EQ(line.substr(line.size() - ours.size()), ours) << line;
      EXPECT_GT(line.size(), std::string("context-menu\t").size() + ours.size())
          << "the engine's own items are gone: " << line;
    }
  }
}

TEST_F(PageRules, PagesWithoutABackgroundShowTheEngineColour) {
  HttpServer server(kPages);
  LauncherRun run;
  run.start({"--url=" + server.url("/plain.html")});
  ASSERT_TRUE(run.wait_log(starts_with("title\tpainted"), kMaxWait));
  const Window w = wait_window(run, "painted");
  ASSERT_NE(w, 0u);
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(display_, w, &a));
  // Below the text, where the page draws nothing.
  unsigned long seen = 0;
  // The first frame may still be on its way to the screen.
  testing_support::wait_until(
      [&] { return (seen = pixel(w, a.width / 2, a.height - 20)) == 0x505050; }, 5s, 100ms);
  EXPECT_EQ(seen, 0x505050u) << std::hex << seen;
}

// A file: start page gets `launcher`, and so do pages of its folder; a file of the folder
// above does not.
TEST_F(PageRules, FileStartPageGetsLauncherForItsOwnFolderOnly) {
  HttpServer server(kPages);
  LauncherRun run;
  const auto root = run.bin().parent_path() / "site";
  std::filesystem::create_directories(root / "page" / "sub");
  const std::string report = server.url("/report/file");
  const std::string child =
      "<script>parent.postMessage({frame: location.pathname, launcher: typeof launcher}, '*')"
      "</script>";
  std::ofstream(root / "page" / "sub" / "inner.html") << child;
  std::ofstream(root / "outside.html") << child;
  std::ofstream(root / "page" / "index.html") << R"(<!DOCTYPE html><meta charset="utf-8"><script>
var seen = {}, lines = [];
function eq(name, got, want) { lines.push((got === want ? "ok " : "FAIL ") + name + " " + got); }
window.addEventListener("message", async function(e) {
  seen[e.data.frame.split("/").pop()] = e.data.launcher;
  if (Object.keys(seen).length < 2) return;
  eq("start page", typeof launcher, "object");
  eq("echo", await launcher.test.echo_sync("file"), "file");
  eq("own folder below", seen["inner.html"], "object");
  eq("folder above", seen["outside.html"], "undefined");
  fetch(")" + report + R"(", {method: "POST", body: lines.join("\n")});
});
</script><iframe src="sub/inner.html"></iframe><iframe src="../outside.html"></iframe>)";
  run.start({"--url=file://" + (root / "page" / "index.html").string()});
  expect_report(server, "file", 4);
}

}  // namespace
}  // namespace e2e
