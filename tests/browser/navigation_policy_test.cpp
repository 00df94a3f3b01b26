// What frames may do with windows and the main view: who started a request, the click gate, the
// main frame's responses and the pop-up rule with its grants, on a clock the test moves.
#include "browser/navigation_policy.hpp"

#include "net/http.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace browser {
namespace {

constexpr std::int64_t kSecond = 1'000'000;

struct Policy {
  std::int64_t now = 1000 * kSecond;
  NavigationPolicy policy{OriginPolicy::for_start_url("https://game.example/start.html", ""),
                          [this] { return now; }};
  NavigationPolicy::View view;
};

TEST(NavigationPolicy, InitiatorIsTheRefererElseTheShownLocalDocument) {
  struct Case {
    const char* document;  // what the view shows
    const char* referer;
    bool allowed;
  } cases[] = {
      {"https://game.example/start.html", "https://game.example/news.html", true},
      {"https://game.example/start.html", "https://ads.example/frame.html", false},
      {"launcher://test.html", "https://ads.example/frame.html", false},  // the referer decides
      {"https://ads.example/", "https://GAME.example:443/x", true},
      {"launcher://test.html", nullptr, true},  // launcher: documents send no referer
      {"launcher://test.html", "", true},
      {"https://game.example/start.html", nullptr, false},  // a web document would have sent one
      {"file:///srv/other/index.html", nullptr, false},     // not an allowed folder
      {"about:blank", nullptr, false},
      {"", nullptr, false},  // nothing committed yet
  };
  for (const Case& c : cases) {
    Policy p;
    p.view.committed(c.document);
    EXPECT_EQ(p.policy.allowed_initiator(p.view, c.referer), c.allowed)
        << c.document << " / " << (c.referer ? c.referer : "(none)");
  }
}

TEST(NavigationPolicy, ClickGateGrantsThreeInAnyMinute) {
  struct Step {
    std::int64_t at;  // microseconds
    bool granted;
  } steps[] = {
      {0, true},
      {10 * kSecond, true},
      {20 * kSecond, true},
      {30 * kSecond, false},      // a fourth within the minute
      {60 * kSecond - 1, false},  // the first is not yet a minute old
      {60 * kSecond, true},       // now it is: its place is free
      {60 * kSecond, false},
      {70 * kSecond, true},  // the grant at 10 s has left
      {200 * kSecond, true},
  };
  ClickGate gate;
  for (const Step& s : steps) EXPECT_EQ(gate.take(s.at), s.granted) << s.at;
}

// The main frame's response for uri, after the navigation decisions the view saw.
TEST(NavigationPolicy, MainFrameResponses) {
  struct Seen {
    const char* uri;
    bool gesture;
    bool allowed;
    NavigationType type;
  };
  struct Case {
    const char* what;
    std::vector<Seen> seen;
    bool own_load;  // the launcher started the load under way
    const char* response;
    bool shown;
  } cases[] = {
      {"asked by an allowed frame",
       {{"https://x.example/", false, true, NavigationType::other}},
       false,
       "https://x.example/",
       true},
      {"asked by another frame without a click",
       {{"https://x.example/", false, false, NavigationType::other}},
       false,
       "https://x.example/",
       false},
      {"asked by another frame with a click",
       {{"https://x.example/", true, false, NavigationType::other}},
       false,
       "https://x.example/",
       true},
      {"the launcher's own load",
       {{"https://x.example/", false, false, NavigationType::other}},
       true,
       "https://x.example/",
       true},
      {"back or forward",
       {{"https://x.example/", false, false, NavigationType::back_forward}},
       false,
       "https://x.example/",
       true},
      {"reload",
       {{"https://x.example/", false, false, NavigationType::reload}},
       false,
       "https://x.example/",
       true},
      {"nobody was seen asking",
       {{"https://x.example/", false, false, NavigationType::other}},
       false,
       "https://y.example/",
       true},
      {"the latest decision for the uri counts",
       {{"https://x.example/", false, true, NavigationType::other},
        {"https://x.example/", false, false, NavigationType::other}},
       false,
       "https://x.example/",
       false},
      {"no uri", {}, false, nullptr, true},
  };
  for (const Case& c : cases) {
    Policy p;
    p.view.load_started();  // the start page, the launcher's own
    for (const Seen& s : c.seen)
      p.policy.navigation_action(p.view, s.uri, s.gesture, s.allowed, s.type);
    p.view.expect_own_load(c.own_load);
    p.view.load_started();
    EXPECT_EQ(p.policy.main_load_allowed(p.view, c.response), c.shown) << c.what;
  }
}

// One view through a series of pop-up requests; the clock stands still unless a step moves it,
// so the click gate's three grants a minute are shared by every kind of request.
TEST(NavigationPolicy, PopUpsGrantsAndTheSharedGate) {
  enum Kind { window, create, external };
  struct Step {
    const char* what;
    Kind kind;
    const char* uri;  // for external: the calling frame's origin
    bool gesture;
    bool allowed;
    const char* frame_name;
    int expected;              // NewWindow for window, else 0 / 1
    std::int64_t advance = 0;  // seconds, before the step
  } steps[] = {
      {"allowed frame, unnamed", window, "https://a.example/", false, true, nullptr,
       int(NewWindow::open_external)},
      {"allowed frame, _blank in any case", window, "https://a.example/", false, true, "_BLANK",
       int(NewWindow::open_external)},
      {"allowed frame, named: no grant needed", window, "https://a.example/n", false, true, "news",
       int(NewWindow::create)},
      {"allowed frame's window.open", create, "https://a.example/w", false, true, nullptr, 1},
      {"other frame without a click", window, "https://ads.example/", false, false, "w",
       int(NewWindow::refuse)},
      {"other frame, click, named: granted (1)", window, "https://ads.example/p", true, false, "w",
       int(NewWindow::create)},
      {"the grant serves its create, without a click", create, "https://ads.example/p", false,
       false, nullptr, 1},
      {"once only", create, "https://ads.example/p", false, false, nullptr, 0},
      {"window.open with a click (2)", create, "https://ads.example/q", true, false, nullptr, 1},
      {"unnamed window.open of an allowed origin", external, "https://game.example", false, false,
       nullptr, 1},
      {"unnamed window.open, other origin, active (3)", external, "https://ads.example", true,
       false, nullptr, 1},
      {"the gate is spent: window", window, "https://ads.example/r", true, false, "w",
       int(NewWindow::refuse)},
      {"the gate is spent: external", external, "null", true, false, nullptr, 0},
      {"allowed frames pass a spent gate", window, "https://a.example/", false, true, "w",
       int(NewWindow::create)},
      {"a minute later", window, "https://ads.example/r", true, false, nullptr,
       int(NewWindow::open_external), 60},
  };
  Policy p;
  for (const Step& s : steps) {
    p.now += s.advance * kSecond;
    int got = -1;
    switch (s.kind) {
      case window:
        got = int(p.policy.new_window_action(p.view, s.uri, s.gesture, s.allowed, s.frame_name));
        break;
      case create:
        got = p.policy.may_create(p.view, s.uri, s.gesture, s.allowed);
        break;
      case external:
        got = p.policy.may_open_external(s.uri, s.gesture);
        break;
    }
    EXPECT_EQ(got, s.expected) << s.what;
  }
}

// The gate a foreign navigation of the main frame uses is the one pop-ups use.
TEST(NavigationPolicy, NavigationsAndPopUpsShareTheGate) {
  Policy p;
  p.view.load_started();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.policy.new_window_action(p.view, "https://ads.example/", true, false, nullptr),
              NewWindow::open_external);
  }
  p.policy.navigation_action(p.view, "https://ads.example/top", true, false, NavigationType::other);
  p.view.load_started();
  EXPECT_FALSE(p.policy.main_load_allowed(p.view, "https://ads.example/top"));
  p.now += 60 * kSecond;
  EXPECT_TRUE(p.policy.main_load_allowed(p.view, "https://ads.example/top"));
}

TEST(NavigationPolicy, WebUrlsAndUnnamedTargets) {
  // The pop-up rule and the initiator rule use the one http(s) check of the HTTP client.
  for (const char* url : {"http://a.example/", "HTTPS://a.example/x"})
    EXPECT_TRUE(net::is_http_url(url)) << url;
  for (const char* url : {"launcher://test.html", "file:///x", "javascript:alert(1)", "", "no uri"})
    EXPECT_FALSE(net::is_http_url(url)) << url;
  for (const char* name : {static_cast<const char*>(nullptr), "", "_blank", "_Blank"})
    EXPECT_TRUE(is_unnamed_target(name)) << (name ? name : "(null)");
  for (const char* name : {"w", "_self", "_top"}) EXPECT_FALSE(is_unnamed_target(name)) << name;
}

}  // namespace
}  // namespace browser
