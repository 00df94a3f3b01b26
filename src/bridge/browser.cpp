/*
 * Hands page scripts to the UI thread: both post_script forms check shutting_down before posting
 * and again inside the posted task, so a script queued just before shutdown is dropped; a null
 * browser posts nothing.
 */
#include "bridge/browser.hpp"

#include "bridge/flags.hpp"
#include "bridge/ui_thread.hpp"

#include <utility>

namespace bridge {

void run_script(Browser* browser, const std::string& script) {
  if (browser) browser->run_script(script);
}

void post_script(BrowserRef browser, std::string script) {
  if (!browser || is_shutting_down()) return;
  post_to_ui([browser = std::move(browser), script = std::move(script)] {
    if (!is_shutting_down()) run_script(browser.get(), script);
  });
}

void PageDocument::post_script(std::string script) const {
  if (!browser_ || is_shutting_down()) return;
  post_to_ui([page = *this, script = std::move(script)] {
    if (!is_shutting_down()) page.run_script(script);
  });
}

}  // namespace bridge
