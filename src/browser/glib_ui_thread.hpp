// The bridge's UI thread on the GLib main context of the thread that constructs it (the GTK
// main thread): posted tasks run in posting order from one idle source, a batch per dispatch.
#pragma once

#include "bridge/ui_thread.hpp"

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace browser {

class GlibUiThread : public bridge::UiThread {
 public:
  GlibUiThread();            // on the main thread, before the main loop runs
  ~GlibUiThread() override;  // drops what is still queued

  bool is_current() const override;
  void post(std::function<void()> task) override;

 private:
  static gboolean dispatch(gpointer self);

  std::thread::id owner_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  guint source_ = 0;  // the scheduled idle source, 0 when none
};

}  // namespace browser
