// `CompletionCallback`: carries one call's answer back to the page from whichever thread made it.
//
// Created per call by the API host (call id, browser, calling frame) on the UI thread, and held
// through a shared pointer (`CompletionRef`) by the dispatcher, an `async` task, or a handler that
// took it over.
//
//   complete(result_text)  -> launcher._end_call(<id>,<result_text>,undefined)
//   fail(error_text)       -> launcher._end_call(<id>,undefined,<error_text>)
//   fail_code(code)        -> launcher._end_call(<id>,undefined,'n/a:<category>:<value>')
//                             (value 0: launcher._end_call(<id>,undefined,undefined))
//
// Texts are JavaScript expressions (bridge/script_text.hpp builds them). On the UI thread the
// script runs before the call returns, unless shutting_down is set; on any other thread it is
// posted to the UI thread and runs there unless shutting_down is set by then. The script goes to
// the calling frame when there is one, else to the browser's main frame. A detached callback
// (no browser) does nothing.
//
// Taking over: a `sync` handler that answers later moves the call's callback into its own:
//     CompletionRef mine = take_completion();          // in a handler of an api_base module
// The new callback takes the id, browser and frame; the old one is detached, so the
// dispatcher's own complete/fail after the handler returns does nothing. Call complete or fail
// on the new one later from any thread; never calling it leaves the page's promise pending.
#pragma once

#include "bridge/browser.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bridge {

class CompletionCallback {
 public:
  CompletionCallback(int call_id, BrowserRef browser, CallFrameRef frame = nullptr);
  // Takes over other's call: other keeps call id -1, no browser, no frame and an empty script.
  CompletionCallback(CompletionCallback&& other) noexcept;
  CompletionCallback& operator=(CompletionCallback&&) = delete;
  CompletionCallback(const CompletionCallback&) = delete;
  CompletionCallback& operator=(const CompletionCallback&) = delete;

  // Any thread. result_text is a JavaScript expression ("undefined", "\"text\"", "[1,2,]"...).
  void complete(std::string_view result_text);
  // Any thread. error_text is a JavaScript expression, truthy for a rejection.
  void fail(std::string_view error_text);
  // Any thread. Reports a bare error code: 'n/a:category:value', or undefined for value 0 (the
  // promise is then fulfilled with undefined).
  void fail_code(const boost::system::error_code& code);

  // UI thread: runs the built script unless shutting_down is set (the engine task operation).
  void execute();

  int call_id() const { return call_id_; }
  // The document the call came from: the browser's main-frame document when this callback was
  // made (the dispatch, on the UI thread). Page callbacks the call registers go there only.
  PageDocument document() const { return PageDocument(browser_, document_); }
  bool detached() const { return browser_ == nullptr; }
  const BrowserRef& browser() const { return browser_; }
  const CallFrameRef& frame() const { return frame_; }
  // The last script built by complete/fail (empty before).
  const std::string& script() const { return script_; }

 private:
  // Builds launcher._end_call(<id>,<result_text>,<error_text>) and delivers it.
  void end_call(std::string_view result_text, std::string_view error_text);
  void deliver();

  int call_id_;
  BrowserRef browser_;
  CallFrameRef frame_;
  std::uint64_t document_ = 0;
  std::string script_;
};

using CompletionRef = std::shared_ptr<CompletionCallback>;

}  // namespace bridge
