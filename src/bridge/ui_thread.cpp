/*
 * Keeps the process-wide UI thread pointer in an atomic. The release store and acquire loads make
 * an installed object's construction visible to any thread that loads it.
 */
#include "bridge/ui_thread.hpp"

#include <atomic>
#include <utility>

namespace bridge {

namespace {
std::atomic<UiThread*> g_ui{nullptr};
}

void set_ui_thread(UiThread* ui) noexcept {
  g_ui.store(ui, std::memory_order_release);
}

UiThread* ui_thread() noexcept {
  return g_ui.load(std::memory_order_acquire);
}

bool on_ui_thread() noexcept {
  UiThread* ui = ui_thread();
  return ui && ui->is_current();
}

void post_to_ui(std::function<void()> task) {
  // With no UI thread installed, the task is destroyed here without running.
  if (UiThread* ui = ui_thread()) ui->post(std::move(task));
}

}  // namespace bridge
