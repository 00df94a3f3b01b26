// What frames may do with the launcher's browsers: open windows, navigate the main view. Frames of
// allowed origins (browser/origin.hpp) keep every power. A frame of any other origin opens windows
// and navigates the main view only with the user's click in it, and a few times per minute (the
// click gate, shared by every browser of the engine).
//
// The engine names no initiating frame in its policy decisions; the request does: its Referer is
// the document that started it. launcher: and file: documents send none, so a request without one
// counts as theirs only while such an allowed document is what the view shows.
//
// Engine-free (GLib only): the engine feeds it what its signals report and acts on the answers.
// UI thread only; nothing here is thread-safe.
#pragma once

#include "browser/origin.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace browser {

// A target frame name that does not name a window (none, empty or "_blank", in any case): the
// link or window.open goes to the user's browser.
bool is_unnamed_target(const char* name);

// The click gate: grants at most kPerMinute requests in any 60 seconds.
class ClickGate {
 public:
  static constexpr std::size_t kPerMinute = 3;
  static constexpr std::int64_t kWindowMicroseconds = 60'000'000;

  // True, and counted, while fewer than kPerMinute grants lie less than a minute before `now`
  // (microseconds of a monotonic clock).
  bool take(std::int64_t now);

 private:
  std::vector<std::int64_t> granted_;
};

// How a navigation came about, as far as the policy cares.
enum class NavigationType { other, back_forward, reload };

// What the pop-up rule makes of a new-window request.
enum class NewWindow {
  refuse,         // ignored (a frame that is not allowed, without a click or past the gate)
  open_external,  // unnamed target: http(s) goes to the user's browser, the engine opens nothing
  create,         // named target: the engine goes on to `create` a pop-up
};

class NavigationPolicy {
 public:
  // Microseconds of a monotonic clock; replaceable for tests.
  using Clock = std::function<std::int64_t()>;

  explicit NavigationPolicy(OriginPolicy origins, Clock clock = {});

  // One browser's navigation memory: recent navigation decisions, loads the launcher itself
  // starts, the document the view shows and the pop-ups granted to frames that are not allowed.
  class View {
   public:
    // The launcher itself starts the view's next load (the start page, the error page, the
    // context menu's loads), which no frame's rule stops; `own` false takes that back.
    void expect_own_load(bool own = true) { own_load_ = own; }
    // The engine reports that a load started / that the view committed the document at uri.
    void load_started();
    void committed(std::string uri) { document_uri_ = std::move(uri); }
    const std::string& document_uri() const { return document_uri_; }

   private:
    friend class NavigationPolicy;
    struct Navigation {
      std::string uri;
      bool gesture = false;
      bool allowed = false;  // started by a frame of an allowed origin
      NavigationType type = NavigationType::other;
    };
    static constexpr std::size_t kNavigationsKept = 64;

    std::deque<Navigation> navigations_;
    bool own_load_ = true;  // the first load is the launcher's own
    bool own_current_ = false;
    std::string document_uri_;
    std::vector<std::string> granted_popups_;  // let through, awaiting `create`
  };

  // Whether the frame that started a request belongs to an allowed origin: by the request's
  // Referer (null or empty when it sent none), else by the document the view shows.
  bool allowed_initiator(const View& view, const char* referer) const;

  // A navigation decision of any frame of the view; whether it was the main frame's shows when
  // the main frame's response arrives.
  void navigation_action(View& view, std::string uri, bool gesture, bool allowed,
                         NavigationType type);

  // The main frame is about to show the response for uri: allowed unless a frame that is not
  // allowed asked for it without the user's click (or past the gate). The launcher's own loads,
  // history moves, reloads and responses nobody was seen to ask for pass.
  bool main_load_allowed(View& view, const char* uri);

  // A new-window request from a frame of the view: refused, sent outside, or to be created. A
  // named window for a frame that is not allowed is granted once, for the `create` that follows.
  NewWindow new_window_action(View& view, const std::string& uri, bool gesture, bool allowed,
                              const char* frame_name);

  // The engine is asked to create a named pop-up for uri. A frame that is not allowed needs the
  // grant of its new-window decision, or (window.open brings no decision) a click the gate lets
  // through.
  bool may_create(View& view, const std::string& uri, bool gesture, bool allowed);

  // An unnamed window.open reported by the web extension with the calling frame's origin and
  // whether the frame had the user's activation: may it go to the user's browser?
  bool may_open_external(std::string_view origin, bool active);

  const OriginPolicy& origins() const { return origins_; }

 private:
  // A window or a top navigation of a frame that is not allowed: with a click, while the gate
  // lets it through.
  bool foreign_may(bool gesture);

  OriginPolicy origins_;
  Clock clock_;
  ClickGate gate_;
};

}  // namespace browser
