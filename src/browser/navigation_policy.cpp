/*
 * Decides, for each browser view, which window opens and main-frame loads frames may start. Each
 * View records recent navigation decisions, a one-shot flag for the launcher's own load, the
 * committed document and pending pop-up grants. Every path for a frame that is not allowed ends in
 * foreign_may, which spends a slot of the single shared ClickGate only when there was a click. The
 * engine must call navigation_action before main_load_allowed for the same URI, and
 * new_window_action before may_create.
 */
#include "browser/navigation_policy.hpp"

#include "net/http.hpp"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace browser {

bool is_unnamed_target(const char* name) {
  return !name || !*name || g_ascii_strcasecmp(name, "_blank") == 0;
}

bool ClickGate::take(std::int64_t now) {
  // Drops grants a minute old or older. For example, with grants at 0, 10 s and 20 s, a request at
  // 61 s drops the first and is granted.
  std::erase_if(granted_, [now](std::int64_t at) { return now - at >= kWindowMicroseconds; });
  if (granted_.size() >= kPerMinute) return false;
  granted_.push_back(now);
  return true;
}

void NavigationPolicy::View::load_started() {
  // Moves the pending flag into own_current_ and clears it, so one expect_own_load covers exactly
  // one load.
  own_current_ = std::exchange(own_load_, false);
}

NavigationPolicy::NavigationPolicy(OriginPolicy origins, Clock clock)
    : origins_(std::move(origins)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return static_cast<std::int64_t>(g_get_monotonic_time()); };
}

bool NavigationPolicy::allowed_initiator(const View& view, const char* referer) const {
  if (referer && *referer) return origins_.allows(origin_of(referer));
  // With no Referer and no committed document, the request is not allowed.
  return !view.document_uri_.empty() && !net::is_http_url(view.document_uri_) &&
         origins_.allows(origin_of(view.document_uri_));
}

bool NavigationPolicy::foreign_may(bool gesture) {
  // Without a click, the gate is never consulted, so no slot is spent.
  return gesture && gate_.take(clock_());
}

void NavigationPolicy::navigation_action(View& view, std::string uri, bool gesture, bool allowed,
                                         NavigationType type) {
  view.navigations_.push_back({std::move(uri), gesture, allowed, type});
  if (view.navigations_.size() > View::kNavigationsKept) view.navigations_.pop_front();
}

bool NavigationPolicy::main_load_allowed(View& view, const char* uri) {
  if (view.own_current_ || !uri) return true;
  // Searches newest first, so the latest decision for a repeated URI decides.
  const auto found = std::find_if(view.navigations_.rbegin(), view.navigations_.rend(),
                                  [uri](const View::Navigation& n) { return n.uri == uri; });
  if (found == view.navigations_.rend() || found->allowed ||
      found->type == NavigationType::back_forward || found->type == NavigationType::reload)
    return true;
  return foreign_may(found->gesture);
}

NewWindow NavigationPolicy::new_window_action(View& view, const std::string& uri, bool gesture,
                                              bool allowed, const char* frame_name) {
  // The gate runs before the target check, so an external open by a foreign frame also spends a
  // slot.
  if (!allowed && !foreign_may(gesture)) return NewWindow::refuse;
  if (is_unnamed_target(frame_name)) return NewWindow::open_external;
  if (!allowed) view.granted_popups_.push_back(uri);
  return NewWindow::create;
}

bool NavigationPolicy::may_create(View& view, const std::string& uri, bool gesture, bool allowed) {
  if (allowed) return true;
  auto& granted = view.granted_popups_;
  const auto grant = std::find(granted.begin(), granted.end(), uri);
  if (grant != granted.end()) {
    // Each grant is used up once; a URI granted twice stays granted once more.
    granted.erase(grant);
    return true;
  }
  return foreign_may(gesture);
}

bool NavigationPolicy::may_open_external(std::string_view origin, bool active) {
  // An allowed origin short-circuits and spends no gate slot.
  return origins_.allows(origin) || foreign_may(active);
}

}  // namespace browser
