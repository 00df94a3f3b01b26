// The real launcher under the test display: single instance, the window functions acting on
// the X window, restart. Pages come from the loopback test server on 127.0.0.1; the test
// opens a page's next step by creating the file the page polls for ("gates").
#include "tray_host.hpp"
#include "shell/app_id.hpp"
#include "shell/single_instance.hpp"
#include "testing/child.hpp"
#include "testing/http_server.hpp"
#include "testing/launcher_install.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::Child;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;
using testing_support::LauncherInstall;
using testing_support::wait_until;
using namespace std::chrono_literals;

namespace {

std::string run(const std::string& command) {
  return testing_support::shell_output(command);
}

// How often a wait checks again: the checks run programs (xprop, xdotool) or ask the server.
constexpr auto kEvery = 50ms;

struct Geometry {
  int x = -1, y = -1, width = 0, height = 0;
  bool viewable = false;
};

Geometry geometry(const std::string& window) {
  Geometry g;
  std::istringstream in(run("xwininfo -id " + window + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    auto value = [&](const char* key) {
      auto at = line.find(key);
      return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + std::strlen(key));
    };
    if (line.find("Absolute upper-left X:") != std::string::npos) g.x = value("X:");
    if (line.find("Absolute upper-left Y:") != std::string::npos) g.y = value("Y:");
    if (line.find("  Width:") != std::string::npos) g.width = value("Width:");
    if (line.find("  Height:") != std::string::npos) g.height = value("Height:");
    if (line.find("Map State: IsViewable") != std::string::npos) g.viewable = true;
  }
  return g;
}

std::vector<std::string> cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> parts;
  for (std::string part; std::getline(in, part, '\0');) parts.push_back(part);
  return parts;
}

// The launcher main window of the process whose command line is `args` (other launchers may
// run on the same display): its X id and pid, or "" when there is none yet.
std::pair<std::string, pid_t> find_window(const std::vector<std::string>& args) {
  std::istringstream ids(
      run(std::string("xdotool search --all --class ") + shell::kAppId + " 2>/dev/null"));
  for (std::string id; std::getline(ids, id);) {
    pid_t pid = std::atoi(run("xdotool getwindowpid " + id + " 2>/dev/null").c_str());
    if (pid <= 0 || cmdline(pid) != args) continue;
    if (geometry(id).width > 1) return {id, pid};  // not GDK's 1x1 leader window
  }
  return {"", 0};
}

class LauncherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    // An installed copy of our own: its data folder and single-instance key are this test's
    // alone.
    install_ = std::make_unique<LauncherInstall>();
    dir_ = install_->root();
    fs::create_directory(dir_ / "pages");
    write_page("gate.js", R"(
function gate(name) {
  return new Promise(function (resolve) {
    (function poll() {
      fetch(name, {cache: 'no-store'}).then(function (r) {
        if (r.ok) resolve(); else setTimeout(poll, 50);
      }, function () { setTimeout(poll, 50); });
    })();
  });
})");
    // The pages, never cached (a test opens a gate by creating the file a page polls for), and
    // /once/<name>: 200 the first time, 404 afterwards; /seen/<name>: 200 once /once/<name> has
    // been asked for, else 404.
    server_ = std::make_unique<HttpServer>(dir_ / "pages");
    HttpServer& server = *server_;
    server.route("/once/", [&server](const HttpRequest& r) {
      return HttpResponse::text(server.hits(r.path) == 1 ? 200 : 404, "");
    });
    server.route("/seen/", [&server](const HttpRequest& r) {
      return HttpResponse::text(server.hits("/once/" + r.path.substr(6)) > 0 ? 200 : 404, "");
    });
    port_ = std::to_string(server.port());
  }
  void TearDown() override {
    server_.reset();
    install_.reset();
  }

  void write_page(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "pages" / name) << text;
  }
  void open_gate(const std::string& name) { write_page(name, "ok"); }
  // A page that loads gate.js and runs body.
  void write_script_page(const std::string& name, const std::string& body) {
    write_page(name, "<!doctype html><html><body style='background:#2a4a6a'>" + name +
                         "<script src='gate.js'></script><script>" + body +
                         "</script></body></html>");
  }
  std::vector<std::string> args(const std::string& page) {
    return install_->command({"--url=http://127.0.0.1:" + port_ + "/" + page});
  }
  std::unique_ptr<Child> launch(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env = {}) {
    return install_->launch(argv, env);
  }

  std::unique_ptr<LauncherInstall> install_;
  fs::path dir_;  // install_'s folder
  std::unique_ptr<HttpServer> server_;
  std::string port_;
};

TEST_F(LauncherE2E, SecondStartRestoresTheFirstWindowAndExitsZero) {
  write_script_page("idle.html", "gate('close').then(function () { launcher.wnd.close(); });");
  auto first = launch(args("idle.html"));
  std::pair<std::string, pid_t> window;
  ASSERT_TRUE(wait_until([&] { return !(window = find_window(args("idle.html"))).first.empty(); },
                         30s, kEvery));
  EXPECT_EQ(window.second, first->pid());
  Geometry g = geometry(window.first);
  EXPECT_EQ(g.width, 1056);
  EXPECT_EQ(g.height, 727);

  run("xdotool windowunmap " + window.first);
  ASSERT_TRUE(wait_until([&] { return !geometry(window.first).viewable; }, 30s, kEvery));
  auto second = launch(args("idle.html"));
  EXPECT_EQ(second->wait(), 0);
  EXPECT_TRUE(wait_until([&] { return geometry(window.first).viewable; }, 30s, kEvery));

  open_gate("close");
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(LauncherE2E, PageMovesSizesHidesShowsAndClosesTheWindow) {
  write_script_page("wnd.html", R"(
window.addEventListener('load', async function () {
  launcher.wnd.moveTo(100, 50);
  await gate('go1'); launcher.wnd.moveBy(10, 20);
  await gate('go2'); launcher.wnd.makeFrameless(800, 600);
  await gate('go3'); launcher.wnd.show(0);
  await gate('go4'); launcher.wnd.show(5);
  await gate('go5'); launcher.moveTo(5, 5);
  await gate('go6'); launcher.close();
});)");
  auto launcher = launch(args("wnd.html"));
  std::string id;
  ASSERT_TRUE(
      wait_until([&] { return !(id = find_window(args("wnd.html")).first).empty(); }, 30s, kEvery));

  auto at = [&](int x, int y) {
    return wait_until(
        [&] {
          Geometry g = geometry(id);
          return g.x == x && g.y == y;
        },
        30s, kEvery);
  };
  EXPECT_TRUE(at(100, 50));
  open_gate("go1");
  EXPECT_TRUE(at(110, 70));
  open_gate("go2");
  EXPECT_TRUE(wait_until(
      [&] {
        Geometry g = geometry(id);
        return g.width == 800 && g.height == 600;
      },
      30s, kEvery));
  open_gate("go3");
  EXPECT_TRUE(wait_until([&] { return !geometry(id).viewable; }, 30s, kEvery));
  open_gate("go4");
  EXPECT_TRUE(wait_until([&] { return geometry(id).viewable; }, 30s, kEvery));
  open_gate("go5");
  EXPECT_TRUE(at(5, 5));
  open_gate("go6");
  EXPECT_EQ(launcher->wait(), 0);
}

TEST_F(LauncherE2E, RestartStartsTheSameCommandAfterTheOldProcessIsGone) {
  write_script_page("restart.html", R"(
fetch('once/restart', {cache: 'no-store'}).then(function (r) {
  if (r.ok) launcher.restart();
  else gate('close').then(function () { launcher.wnd.close(); });
});)");
  std::vector<std::string> argv = args("restart.html");
  argv.push_back("--shell-test=two words");
  argv.push_back("plain argument");
  auto old = launch(argv);
  pid_t old_pid = old->pid();
  EXPECT_EQ(old->wait(), 0);
  EXPECT_TRUE(testing_support::process_gone(old_pid));

  std::pair<std::string, pid_t> window;
  ASSERT_TRUE(wait_until([&] { return !(window = find_window(argv)).first.empty(); }, 30s, kEvery));
  EXPECT_NE(window.second, old_pid);
  EXPECT_EQ(cmdline(window.second), argv);

  open_gate("close");
  EXPECT_TRUE(
      wait_until([&] { return testing_support::process_gone(window.second); }, 30s, kEvery));
}

TEST_F(LauncherE2E, CloseWithAsyncCallsQueuedShutsDownCleanly) {
  // Hundreds of background calls still queued when the window goes: the background thread is
  // stopped and joined, their answers are dropped, and the process ends with 0.
  write_script_page("busy.html", R"(
window.addEventListener('load', function () {
  for (var i = 0; i < 300; ++i) {
    launcher.test.echo_async('x' + i);
    launcher.test.error_async('e' + i).catch(function () {});
  }
  launcher.wnd.close();
});)");
  auto launcher = launch(args("busy.html"));
  EXPECT_EQ(launcher->wait(30000), 0);
}

// True when GET path on the page server answers 200.
bool http_ok(const std::string& port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[256];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) answer.assign(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer.rfind("HTTP/1.0 200", 0) == 0 || answer.rfind("HTTP/1.1 200", 0) == 0;
}

TEST_F(LauncherE2E, BeginMoveFollowsTheHeldButton) {
  // The page starts the move on a press; a synchronous call after it proves the move has begun
  // in the launcher before the page tells the test.
  write_script_page("drag.html", R"(
launcher.wnd.moveTo(100, 100);
launcher.wnd.show(5);
document.addEventListener('mousedown', function () {
  launcher.wnd.beginMove();
  launcher.test.echo_sync('after').then(function () { fetch('once/began'); });
});)");
  auto launcher = launch(args("drag.html"));
  std::string id;
  ASSERT_TRUE(wait_until([&] { return !(id = find_window(args("drag.html")).first).empty(); }, 30s,
                         kEvery));
  ASSERT_TRUE(wait_until(
      [&] {
        Geometry g = geometry(id);
        return g.x == 100 && g.y == 100;
      },
      30s, kEvery));
  // The page must be loaded (its handler installed) before the press.
  ASSERT_TRUE(wait_until([&] { return http_ok(port_, "/gate.js"); }, 30s, kEvery));
  // Until the splash is gone a press lands on it, not on the page: press again until one counts.
  // Other tests' windows may open on top: ours is raised before each press.
  testing_support::PointerLock pointer;
  ASSERT_TRUE(wait_until(
      [&] {
        run("xdotool windowraise " + id + " mousemove 400 400 mousedown 1");
        if (wait_until([&] { return http_ok(port_, "/seen/began"); }, 2s, kEvery)) return true;
        run("xdotool mouseup 1");
        return false;
      },
      30s, 0ms));
  run("xdotool mousemove 450 420 sleep 0.1 mousemove 500 450 sleep 0.1 mouseup 1");
  EXPECT_TRUE(wait_until(
      [&] {
        Geometry g = geometry(id);
        return g.x == 200 && g.y == 150;
      },
      30s, kEvery));
}

// The tray icon of the real launcher on a private session bus: the page is told when no tray
// host takes the icon, the menu carries the page's items, a click on one reaches the page and
// the primary action brings the hidden window back.
TEST_F(LauncherE2E, TrayIconOnTheSessionBusServesThePage) {
  shell_test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  write_script_page("tray.html", R"(
console.error = function (text) {
  fetch('once/error-' + (String(text).indexOf(':system:1460') >= 0 ? '1460' : 'other'));
};
launcher.wnd.on_notify_icon_menu = function (idx) { fetch('once/menu-' + idx); };
window.addEventListener('load', async function () {
  launcher.wnd.set_notify_icon_menu(['Open', '-', 'Exit']);
  launcher.wnd.add_notify_icon();
  await gate('watcher');
  launcher.wnd.add_notify_icon();
  launcher.wnd.show(0);
  fetch('once/hidden');
  await gate('close'); launcher.wnd.close();
});)");
  // No XEmbed tray from another test may stand in while no watcher runs.
  testing_support::PointerLock tray("tray");
  auto launcher = launch(args("tray.html"), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  std::string id;
  ASSERT_TRUE(wait_until([&] { return !(id = find_window(args("tray.html")).first).empty(); }, 30s,
                         kEvery));
  EXPECT_TRUE(wait_until([&] { return http_ok(port_, "/seen/error-1460"); }, 30s, kEvery));
  EXPECT_FALSE(http_ok(port_, "/seen/error-other"));

  Child watcher({SHELL_TEST_HELPER, "sni-watcher", "60000"},
                {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_EQ(watcher.read_line(), "ready");
  open_gate("watcher");
  std::string line = watcher.read_line();
  ASSERT_EQ(line.rfind("registered org.kde.StatusNotifierItem-", 0), 0u) << line;
  std::string service = line.substr(std::strlen("registered "));
  ASSERT_TRUE(wait_until([&] { return http_ok(port_, "/seen/hidden"); }, 30s, kEvery));
  EXPECT_TRUE(wait_until([&] { return !geometry(id).viewable; }, 30s, kEvery));

  GDBusConnection* host = bus.connect();
  ASSERT_NE(host, nullptr);
  auto call = [&](const char* path, const char* interface, const char* method,
                  GVariant* parameters) {
    return g_dbus_connection_call_sync(host, service.c_str(), path, interface, method, parameters,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  };
  GVariant* layout = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  EXPECT_EQ(shell_test::menu_entries(layout),
            (std::vector<std::string>{"60:Open", "61:-", "62:Exit"}));
  if (layout) g_variant_unref(layout);
  GVariant* done = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", 62, "clicked", g_variant_new_int32(0), 0u));
  EXPECT_NE(done, nullptr);
  if (done) g_variant_unref(done);
  EXPECT_TRUE(wait_until([&] { return http_ok(port_, "/seen/menu-2"); }, 30s, kEvery));

  done = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
              g_variant_new("(ii)", 0, 0));
  EXPECT_NE(done, nullptr);
  if (done) g_variant_unref(done);
  EXPECT_TRUE(wait_until([&] { return geometry(id).viewable; }, 30s, kEvery));
  EXPECT_EQ(watcher.read_line(), "unregistered " + service);
  g_object_unref(host);

  open_gate("close");
  EXPECT_EQ(launcher->wait(), 0);
}

// The launcher on a Wayland desktop: a headless weston of the test's own, whose protocol log
// shows what the launcher asked of the compositor.
class LauncherWaylandE2E : public LauncherE2E {
 protected:
  void SetUp() override {
    LauncherE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::system("command -v weston >/dev/null") != 0) GTEST_SKIP() << "no weston";
    log_ = dir_ / "weston.log";
    // Ends with the test, or by itself if the test dies first.
    weston_ = std::make_unique<Child>(
        std::vector<std::string>{"timeout", "120", "weston", "--backend=headless-backend.so",
                                 "--socket=wayland-test", "--width=1600", "--height=1000",
                                 "--no-config", "--idle-time=0", "--logger-scopes=log,proto",
                                 "--log=" + log_.string()},
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + run_.path().string()}, false);
    ASSERT_TRUE(wait_until([&] { return fs::exists(run_ / "wayland-test"); }, 30s, kEvery));
  }
  void TearDown() override {
    if (weston_ && weston_->started()) {
      ::kill(weston_->pid(), SIGTERM);  // timeout passes it on
      weston_->wait(10000);
    }
    weston_.reset();
    LauncherE2E::TearDown();
  }
  std::vector<std::string> wayland_env(bool backend_given) {
    std::vector<std::string> env = {"WAYLAND_DISPLAY=wayland-test",
                                    "XDG_RUNTIME_DIR=" + run_.path().string()};
    if (backend_given) {
      env.push_back("GDK_BACKEND=wayland");
      env.push_back("DISPLAY=");  // no X11 to fall back on
    }
    return env;
  }
  // The protocol log lines of the launcher's toplevels: "set_app_id" requests with our id.
  int toplevels_named() {
    std::ifstream in(log_);
    int count = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(".set_app_id(\"net.qv.Launcher\")") != std::string::npos) ++count;
    return count;
  }
  // True when the client that named a toplevel with our id has put a picture on its surface:
  // the window is mapped.
  bool toplevel_mapped() {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    auto field = [](const std::string& line, const std::string& before, char end) {
      auto at = line.find(before);
      if (at == std::string::npos) return std::string();
      at += before.size();
      return line.substr(at, line.find(end, at) - at);
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(".set_app_id(\"net.qv.Launcher\")") == std::string::npos) continue;
      std::string client = field(lines[i], "client ", ' ');
      std::string toplevel = field(lines[i], "rq xdg_toplevel@", '.');
      // get_toplevel names the xdg_surface, get_xdg_surface names the wl_surface under it.
      std::string xdg_surface, surface;
      for (std::size_t j = i; j-- > 0 && surface.empty();) {
        if (field(lines[j], "client ", ' ') != client) continue;
        if (xdg_surface.empty() && lines[j].find("get_toplevel(new id xdg_toplevel@" + toplevel +
                                                 ")") != std::string::npos)
          xdg_surface = field(lines[j], "rq xdg_surface@", '.');
        if (!xdg_surface.empty() && lines[j].find("new id xdg_surface@" + xdg_surface +
                                                  ", wl_surface@") != std::string::npos)
          surface = field(lines[j], ", wl_surface@", ')');
      }
      for (std::size_t j = i + 1; j < lines.size() && !surface.empty(); ++j)
        if (field(lines[j], "client ", ' ') == client &&
            lines[j].find("rq wl_surface@" + surface + ".attach(wl_buffer@") != std::string::npos)
          return true;
    }
    return false;
  }

  fs::path log_;
  // The runtime folder of weston and of the launchers it shows: a short one, since the socket
  // weston makes there must fit in a socket address (not one in the build folder, whose path may
  // be long).
  testing_support::TempDir run_;
  std::unique_ptr<Child> weston_;
};

TEST_F(LauncherWaylandE2E, WindowPageAndSecondStartUnderWeston) {
  write_script_page("wl.html", R"(
console.error = function (text) {
  fetch('once/error-' + (String(text).indexOf(':system:1460') >= 0 ? '1460' : 'other'));
};
window.addEventListener('load', async function () {
  launcher.wnd.moveTo(100, 50);   // the compositor's to decide: nothing happens
  launcher.wnd.beginMove();       // no button held: nothing happens
  launcher.wnd.add_notify_icon(); // no session bus, no XEmbed on Wayland: the page is told
  var answer = await launcher.test.echo_sync('wayland');
  fetch('once/answer-' + answer);
  await gate('hide'); launcher.wnd.show(0); fetch('once/hidden');
  await gate('close'); launcher.wnd.close();
});)");
  auto launcher = launch(args("wl.html"), wayland_env(true));
  EXPECT_TRUE(wait_until([&] { return http_ok(port_, "/seen/answer-wayland"); }, 60s, kEvery));
  EXPECT_TRUE(wait_until([&] { return toplevel_mapped(); }, 30s, kEvery));
  EXPECT_EQ(toplevels_named(), 1);
  EXPECT_TRUE(wait_until([&] { return http_ok(port_, "/seen/error-1460"); }, 30s, kEvery));

  // Hidden, the toplevel is gone; a second start brings a new one.
  open_gate("hide");
  ASSERT_TRUE(wait_until([&] { return http_ok(port_, "/seen/hidden"); }, 30s, kEvery));
  auto second = launch(args("wl.html"), wayland_env(true));
  EXPECT_EQ(second->wait(), 0);
  EXPECT_TRUE(wait_until([&] { return toplevels_named() == 2; }, 30s, kEvery));

  open_gate("close");
  EXPECT_EQ(launcher->wait(), 0);
}

TEST_F(LauncherWaylandE2E, WaylandIsPreferredWhenNoBackendIsGiven) {
  // DISPLAY (Xvfb) and WAYLAND_DISPLAY both set, GDK_BACKEND not: the window goes to weston.
  write_script_page("pick.html", R"(
launcher.test.echo_sync('picked').then(function (r) { fetch('once/answer-' + r); });
gate('close').then(function () { launcher.wnd.close(); });)");
  auto launcher = launch(args("pick.html"), wayland_env(false));
  EXPECT_TRUE(wait_until([&] { return http_ok(port_, "/seen/answer-picked"); }, 60s, kEvery));
  EXPECT_TRUE(wait_until([&] { return toplevel_mapped(); }, 30s, kEvery));
  EXPECT_TRUE(find_window(args("pick.html")).first.empty());  // nothing on the X display
  open_gate("close");
  EXPECT_EQ(launcher->wait(), 0);
}

}  // namespace

// Single instance with the real launcher: without a runtime folder (the fallback under /tmp),
// with an activation token, two starts at once, and a start while the first one tears down.
class LauncherInstanceE2E : public LauncherE2E {
 protected:
  std::unique_ptr<Child> launch_with(const std::vector<std::string>& argv,
                                     std::vector<std::string> env) {
    return std::make_unique<Child>(argv, std::move(env), false);
  }
  std::string startup_id(const std::string& window) {
    return run("xprop -id " + window + " _NET_STARTUP_ID 2>/dev/null");
  }
};

// Without a runtime folder the instance lives in the user's state folder, here one deep enough
// that the socket's path is longer than a socket address holds. Another local user has made the
// folder under /tmp that launchers used before: that changes nothing.
TEST_F(LauncherInstanceE2E, WithoutRuntimeFolderASecondStartHandsOverItsTokenAndExits) {
  struct Squat {
    fs::path folder;
    ~Squat() {
      if (!folder.empty()) ::rmdir(folder.c_str());
    }
  } squat;
  if (::geteuid() == 0) {
    const fs::path old_fallback = fs::path("/tmp") / (std::string(shell::kWindowClassName) + "-" +
                                                      std::to_string(::geteuid()));
    if (::mkdir(old_fallback.c_str(), 0700) == 0) {
      squat.folder = old_fallback;
      ASSERT_EQ(::chown(old_fallback.c_str(), 65534, 65534), 0);
    }
  }
  const fs::path state = dir_ / "state" / std::string(120, 's');
  write_script_page("idle.html", "gate('close').then(function () { launcher.wnd.close(); });");
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=", "XDG_STATE_HOME=" + state.string(),
                                     "DESKTOP_STARTUP_ID=", "XDG_ACTIVATION_TOKEN="};
  auto first = launch_with(args("idle.html"), env);
  std::pair<std::string, pid_t> window;
  ASSERT_TRUE(wait_until([&] { return !(window = find_window(args("idle.html"))).first.empty(); },
                         30s, kEvery));
  EXPECT_EQ(window.second, first->pid());
  fs::path socket;
  for (const auto& entry : fs::directory_iterator(state / "launcher"))
    socket = entry.path() / (std::string(shell::kWindowClassName) + ".sock");
  EXPECT_TRUE(fs::is_socket(socket)) << socket;
  EXPECT_GE(socket.native().size(), 108u);

  run("xdotool windowunmap " + window.first);
  ASSERT_TRUE(wait_until([&] { return !geometry(window.first).viewable; }, 30s, kEvery));
  auto second = launch_with(args("idle.html"),
                            {"XDG_RUNTIME_DIR=", "XDG_STATE_HOME=" + state.string(),
                             "DESKTOP_STARTUP_ID=e2e-launcher-7_TIME0", "XDG_ACTIVATION_TOKEN="});
  EXPECT_EQ(second->wait(), 0);
  EXPECT_TRUE(wait_until([&] { return geometry(window.first).viewable; }, 30s, kEvery));
  EXPECT_TRUE(wait_until(
      [&] {
        return startup_id(window.first).find("\"e2e-launcher-7_TIME0\"") != std::string::npos;
      },
      30s, kEvery))
      << startup_id(window.first);

  open_gate("close");
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(LauncherInstanceE2E, TwoStartsAtTheSameInstantRunOneLauncher) {
  write_script_page("idle.html", "gate('close').then(function () { launcher.wnd.close(); });");
  auto a = launch(args("idle.html"));
  auto b = launch(args("idle.html"));
  ASSERT_TRUE(wait_until(
      [&] {
        return testing_support::process_gone(a->pid()) || testing_support::process_gone(b->pid());
      },
      30s, kEvery));
  bool a_left = testing_support::process_gone(a->pid());
  Child& left = a_left ? *a : *b;
  Child& runs = a_left ? *b : *a;
  EXPECT_EQ(left.wait(), 0);
  std::pair<std::string, pid_t> window;
  ASSERT_TRUE(wait_until([&] { return !(window = find_window(args("idle.html"))).first.empty(); },
                         30s, kEvery));
  EXPECT_EQ(window.second, runs.pid());
  EXPECT_FALSE(testing_support::process_gone(runs.pid()));

  open_gate("close");
  EXPECT_EQ(runs.wait(), 0);
}

// Holds a launcher's main thread as it drops its process lock (the last thing it does before it
// ends, after stepping down): the process is traced, and stopped at the entry of close() on that
// lock's descriptor, until detach(). A launcher holds nothing of the instance in between, and its
// teardown takes only milliseconds: no signal sent from outside could land there every time.
class HoldAtProcessLockRelease {
 public:
  // Starts tracing pid (a child of this process), whose process lock is the file lock_file.
  HoldAtProcessLockRelease(pid_t pid, const fs::path& lock_file) : pid_(pid) {
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec) == lock_file)
        fd_ = std::stoi(entry.path().filename().string());
    }
    if (fd_ < 0) {
      error_ = "no descriptor of " + lock_file.string();
      return;
    }
    if (::ptrace(PTRACE_SEIZE, pid_, nullptr, PTRACE_O_TRACESYSGOOD) != 0 ||
        ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0) {
      error_ = std::string("cannot trace the launcher: ") + std::strerror(errno);
      return;
    }
    traced_ = true;
  }
  ~HoldAtProcessLockRelease() { detach(); }

  // Runs the launcher until it is held (true) or max_ms have passed, or it ended (false: error()
  // says why).
  bool wait(int max_ms = 30000) {
    if (!traced_) return false;
    enum class Outcome { running, held, ended } outcome = Outcome::running;
    // Each try handles the stops that are there and returns once none is left.
    wait_until(
        [&] {
          for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG | __WALL);
            if (got == 0) return false;
            if (got != pid_ || !WIFSTOPPED(status)) {
              outcome = Outcome::ended;
              return true;
            }
            int pass_signal = 0;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
              __ptrace_syscall_info info{};
              if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) > 0 &&
                  info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_close &&
                  static_cast<int>(info.entry.args[0]) == fd_) {
                outcome = Outcome::held;  // stays stopped here
                return true;
              }
            } else if (status >> 16 == 0) {
              pass_signal = WSTOPSIG(status);  // a signal for the launcher, not a stop of ours
            }
            ::ptrace(PTRACE_SYSCALL, pid_, nullptr, pass_signal);
          }
        },
        std::chrono::milliseconds(max_ms), 1ms);
    if (outcome == Outcome::held) return true;
    if (outcome == Outcome::ended) {
      error_ = "the launcher ended before it released its process lock";
      traced_ = false;
    } else {
      error_ = "not held within the time";
    }
    return false;
  }
  // Lets the launcher go on, untraced.
  void detach() {
    if (traced_) ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    traced_ = false;
  }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_;
  int fd_ = -1;
  bool traced_ = false;
  std::string error_;
};

bool lock_is_free(const fs::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

// In a runtime folder whose socket path fits in a socket address and in one where it does not.
TEST_F(LauncherInstanceE2E, AStartWhileTheFirstClosesBecomesTheNextLauncher) {
  testing_support::TempDir short_run;
  const fs::path long_run = dir_ / "run" / std::string(100, 'r');
  fs::create_directory(long_run);
  ::chmod(long_run.c_str(), 0700);
  const std::string key = shell::kWindowClassName;
  struct Case {
    const char* name;
    fs::path run_dir;
  };
  const Case cases[] = {{"short", short_run.path()}, {"long", long_run}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string round = c.name;
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + c.run_dir.string()};
    EXPECT_EQ((c.run_dir / (key + ".sock")).native().size() >= 108, round == "long");
    const std::string first_page = "first-" + round + ".html",
                      next_page = "next-" + round + ".html";
    write_script_page(first_page,
                      "gate('close1-" + round + "').then(function () { launcher.wnd.close(); });");
    write_script_page(next_page,
                      "gate('close2-" + round + "').then(function () { launcher.wnd.close(); });");
    auto first = launch(args(first_page), env);
    std::pair<std::string, pid_t> window;
    ASSERT_TRUE(wait_until([&] { return !(window = find_window(args(first_page))).first.empty(); },
                           30s, kEvery));

    // The window goes at once and the launcher steps down (drops the instance lock) before the
    // engine's teardown. Held at the end of that, it still keeps the process lock: a start made
    // now waits for it, neither leaving nor opening a window, and becomes the next launcher when
    // it is gone.
    HoldAtProcessLockRelease hold(first->pid(), c.run_dir / (key + ".process"));
    ASSERT_EQ(hold.error(), "");
    open_gate("close1-" + round);
    ASSERT_TRUE(hold.wait()) << hold.error();
    EXPECT_TRUE(lock_is_free(c.run_dir / (key + ".lock")));
    EXPECT_FALSE(lock_is_free(c.run_dir / (key + ".process")));
    auto next = launch(args(next_page), env);
    EXPECT_FALSE(wait_until(
        [&] {
          return testing_support::process_gone(next->pid()) ||
                 !find_window(args(next_page)).first.empty();
        },
        5s, kEvery));
    hold.detach();
    EXPECT_EQ(first->wait(), 0);
    ASSERT_TRUE(wait_until([&] { return !(window = find_window(args(next_page))).first.empty(); },
                           30s, kEvery));
    EXPECT_EQ(window.second, next->pid());

    open_gate("close2-" + round);
    EXPECT_EQ(next->wait(), 0);
  }
}
