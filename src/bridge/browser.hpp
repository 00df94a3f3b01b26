// The page as the bridge sees it: a browser (its main frame) and the frame that made a call.
//
// The browser host implements both over WebKitGTK; tests implement them over a list of scripts
// or a JavaScriptCore context. Scripts are UTF-8 JavaScript text. Both operations are called on
// the UI thread only and never throw.
//
// Page callbacks (torrent alerts, tray menu, bridge-library questions), console reports of
// `noresult` failures and "alert('unknown function')" run in the browser's main frame, and only
// in the document that registered them (PageDocument). The answer
// of a promise-returning call (launcher._end_call(...)) runs in the frame that made the call,
// because every frame counts its own call ids from 0: answering a sub-frame's call in the main
// frame would settle an unrelated call there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace bridge {

class Browser {
 public:
  virtual ~Browser() = default;
  // Runs script in the main frame (with the frame's current URL as script URL). UI thread only.
  virtual void run_script(const std::string& script) = 0;
  // The document the main frame shows now; 0 when the browser does not tell documents apart.
  virtual std::uint64_t document() const { return 0; }
  // Runs script in the main frame only while it still shows document (as document() gave it):
  // a callback registered by one document never reaches the next one. UI thread only.
  virtual void run_script_in(std::uint64_t document, const std::string& script) {
    if (document == this->document()) run_script(script);
  }
};

// The calling frame of one call (in the launcher: the reply to its "api" message). Kept by the
// call's completion until the answer is delivered.
class CallFrame {
 public:
  virtual ~CallFrame() = default;
  // Runs script in the calling frame. UI thread only. Called at most once per call in practice
  // (a second answer may be ignored by the implementation).
  virtual void run_script(const std::string& script) = 0;
};

using BrowserRef = std::shared_ptr<Browser>;
using CallFrameRef = std::shared_ptr<CallFrame>;

// The document a page callback belongs to: the one the browser's main frame showed when the call
// that registered the callback was dispatched. Its scripts run in the main frame only while the
// main frame still shows that document (and it is allowed): after a navigation or a reload they
// are dropped, never run in the next document. A copyable value; an empty one runs nothing.
class PageDocument {
 public:
  PageDocument() = default;
  // browser's current document. UI thread.
  explicit PageDocument(BrowserRef browser)
      : browser_(std::move(browser)), document_(browser_ ? browser_->document() : 0) {}
  PageDocument(BrowserRef browser, std::uint64_t document)
      : browser_(std::move(browser)), document_(document) {}

  // UI thread. Does not look at shutting_down: callers do.
  void run_script(const std::string& script) const {
    if (browser_) browser_->run_script_in(document_, script);
  }
  // Any thread: posts script to the UI thread and runs it there unless shutting_down is set by
  // then. The browser is kept alive by the posted task.
  void post_script(std::string script) const;

  const BrowserRef& browser() const { return browser_; }
  std::uint64_t document() const { return document_; }
  explicit operator bool() const { return browser_ != nullptr; }

 private:
  BrowserRef browser_;
  std::uint64_t document_ = 0;
};

// Runs script in browser's main frame; a null browser does nothing. UI thread only. Does not
// look at shutting_down: callers do.
void run_script(Browser* browser, const std::string& script);

// From any thread: posts script to the UI thread and runs it there in browser's main frame
// unless shutting_down is set by then (page callbacks from module threads use this). The browser
// is kept alive by the posted task.
void post_script(BrowserRef browser, std::string script);

}  // namespace bridge
