// Small helpers of the window tests: PNG pictures made on the spot and bounded runs of the GLib
// main context.
#pragma once

#include "testing/wait.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <string>

namespace shell_test {

// A PNG of the given size (opaque or with a transparent left half).
inline std::string make_png(int width, int height, bool alpha = false) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  gdk_pixbuf_fill(picture, 0xff8040ff);
  if (alpha) {
    GdkPixbuf* left = gdk_pixbuf_new_subpixbuf(picture, 0, 0, width / 2, height);
    gdk_pixbuf_fill(left, 0xffffff00);  // white, fully transparent
    g_object_unref(left);
  }
  gchar* data = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(picture, &data, &size, "png", nullptr, nullptr);
  std::string png(data, size);
  g_free(data);
  g_object_unref(picture);
  return png;
}

// Lets the display server answer what this process asked of it so far (one round trip), then
// runs what the answers made pending: afterwards, a request that changed nothing shows as such.
inline void iterate() {
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  // Bounded: a source that is always ready must not hold the test.
  for (int guard = 0; guard < 1000 && g_main_context_iteration(nullptr, FALSE); ++guard) {
  }
}

// Runs the main context until done() holds; bounded (max_ms, through testing/wait.hpp's
// wait_until and its slow-run factor) so a broken rule fails instead of hanging. It wakes on the
// context's events rather than sleeping between tries.
template <class F>
bool run_until(F done, int max_ms = 20000) {
  // A ticking source wakes the blocking iteration up, so the bound is checked.
  guint tick = g_timeout_add(
      10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const bool held = testing_support::wait_until(
      [&]() -> bool {
        if (done()) return true;
        g_main_context_iteration(nullptr, TRUE);
        return done();
      },
      std::chrono::milliseconds(max_ms), std::chrono::milliseconds(0));
  g_source_remove(tick);
  return held;
}

}  // namespace shell_test
