#include "browser/glib_ui_thread.hpp"

namespace browser {

GlibUiThread::GlibUiThread() : owner_(std::this_thread::get_id()) {}

GlibUiThread::~GlibUiThread() {
  std::lock_guard lock(mutex_);
  if (source_) g_source_remove(source_);
  source_ = 0;
  tasks_.clear();
}

bool GlibUiThread::is_current() const {
  return std::this_thread::get_id() == owner_;
}

void GlibUiThread::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (!source_)
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GlibUiThread::dispatch, this, nullptr);
}

gboolean GlibUiThread::dispatch(gpointer data) {
  auto* self = static_cast<GlibUiThread*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->tasks_);
    self->source_ = 0;
  }
  // Tasks posted while the batch runs go to a fresh idle source and run after it.
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

}  // namespace browser
