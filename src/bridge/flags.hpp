// Process-wide flags shared by the shell, the bridge and the page modules.
//
// `shutting_down` goes from false to true once, on the UI thread, as soon as the main loop has
// returned (set it with exchange). From then on no script runs in the page: completions posted
// to the UI thread do nothing and `async` calls are dropped. It may be read from any thread.
// `restart_requested` is set by the page's restart function; the shell reads it after shutdown.
#pragma once

#include <atomic>

namespace bridge {

extern std::atomic<bool> shutting_down;
extern std::atomic<bool> restart_requested;

inline bool is_shutting_down() noexcept {
  return shutting_down.load(std::memory_order_acquire);
}

}  // namespace bridge
