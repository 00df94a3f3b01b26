// The way from the bridge back into one web view's page: answers to the page's calls, batched per
// main-loop turn, and scripts run in the view's main frame. The engine makes one Outbox and one
// ViewBrowser per view and detaches both when the view goes away.
//
// UI thread only.
#pragma once

#include "bridge/browser.hpp"

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace browser {

// The answers going back to one view's page, sent in one "api-answers" message (answer records of
// browser/batch.hpp, as "ay") per main-loop turn; the web extension runs each in the frame that
// made the call (if that frame still shows the document that made it).
class Outbox {
 public:
  explicit Outbox(WebKitWebView* view) : view_(view) {}
  ~Outbox() { detach(); }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues the answer to call `number`; nothing after detach().
  void add(guint64 number, const std::string& script);
  // Drops what is queued and sends nothing more: the view is going away.
  void detach();
  // Sends what is queued now (nothing when the queue is empty).
  void send_now();

 private:
  static gboolean flush(gpointer data);

  WebKitWebView* view_;
  std::string answers_;  // answer records
  guint source_ = 0;
};

// Runs scripts in a view's main frame for as long as the view exists, and only while the main
// frame shows a document of an allowed origin. Answers already queued for the page leave first,
// so the page sees answers and scripts in the order the bridge made them.
class ViewBrowser : public bridge::Browser {
 public:
  ViewBrowser(WebKitWebView* view, std::shared_ptr<Outbox> outbox)
      : view_(view), outbox_(std::move(outbox)) {}
  // The main frame committed a new document (allowed: its origin gets `launcher`).
  void new_document(bool allowed) {
    ++document_;
    allowed_ = allowed;
  }
  std::uint64_t document() const override { return document_; }
  void run_script(const std::string& script) override;
  // A callback of a document the main frame no longer shows is dropped (and recorded under test
  // with the name it calls).
  void run_script_in(std::uint64_t document, const std::string& script) override;
  void detach() { view_ = nullptr; }

 private:
  WebKitWebView* view_;
  std::shared_ptr<Outbox> outbox_;
  std::uint64_t document_ = 1;  // no document committed yet
  bool allowed_ = false;
};

// Answers one call in the frame that made it, through its view's outbox; once only.
class NumberedFrame : public bridge::CallFrame {
 public:
  NumberedFrame(std::weak_ptr<Outbox> outbox, guint64 number)
      : outbox_(std::move(outbox)), number_(number) {}
  void run_script(const std::string& script) override;

 private:
  std::weak_ptr<Outbox> outbox_;
  guint64 number_;
  bool answered_ = false;
};

}  // namespace browser
