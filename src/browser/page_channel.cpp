/*
 * Carries bridge output into one web view. Outbox collects answer records and sends them as one
 * message per main-loop turn. ViewBrowser flushes that queue before running a script in the main
 * frame, and NumberedFrame hands a single call's answer to an outbox it holds only weakly.
 */
#include "browser/page_channel.hpp"

#include "browser/batch.hpp"
#include "browser/test_log.hpp"

#include <webkit2/webkit2.h>

#include <utility>

namespace browser {

void Outbox::add(guint64 number, const std::string& script) {
  if (!view_) return;
  append_answer(answers_, number, script);
  // At most one idle source is pending; later answers in the same turn join the queued string.
  if (!source_) source_ = g_idle_add_full(G_PRIORITY_HIGH, &Outbox::flush, this, nullptr);
}

void Outbox::detach() {
  if (source_) g_source_remove(source_);
  source_ = 0;
  view_ = nullptr;
  answers_.clear();
}

void Outbox::send_now() {
  if (source_) g_source_remove(source_);
  flush(this);
}

gboolean Outbox::flush(gpointer data) {
  auto* self = static_cast<Outbox*>(data);
  // Zeroed first, so neither send_now, which removed the source itself, nor the idle path leaves a
  // stale source id behind.
  self->source_ = 0;
  if (self->answers_.empty() || !self->view_) return G_SOURCE_REMOVE;
  // The heap string belongs to the GBytes and is deleted by its free function once the bytes are
  // released.
  auto* batch = new std::string(std::move(self->answers_));
  self->answers_.clear();
  GBytes* bytes = g_bytes_new_with_free_func(
      batch->data(), batch->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, batch);
  webkit_web_view_send_message_to_page(
      self->view_,
      webkit_user_message_new("api-answers",
                              g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE)),
      nullptr, nullptr, nullptr);
  g_bytes_unref(bytes);
  return G_SOURCE_REMOVE;
}

void ViewBrowser::run_script(const std::string& script) {
  if (!view_ || !allowed_) return;
  outbox_->send_now();
  // The page's current address names the script in the page's console.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, webkit_web_view_get_uri(view_), nullptr, nullptr,
                                      nullptr);
}

void ViewBrowser::run_script_in(std::uint64_t document, const std::string& script) {
  if (document == document_) {
    run_script(script);
  } else if (test_log_enabled()) {
    // The text up to the first '(' names the called function.
    test_log("callback-dropped", script.substr(0, script.find('(')));
  }
}

void NumberedFrame::run_script(const std::string& script) {
  if (answered_) return;
  answered_ = true;
  // The frame counts as answered even when the outbox is gone, so a later script is dropped as
  // well.
  if (auto outbox = outbox_.lock()) outbox->add(number_, script);
}

}  // namespace browser
