/*
 * Builds each call's launcher._end_call script and runs it on the UI thread, either at once or
 * through a posted task. complete, fail and fail_code all go through end_call, which formats the
 * script and passes it to deliver. run_answer then prefers the calling frame over the main frame.
 * A moved-from callback is left detached, so any later answer on it is dropped.
 */
#include "bridge/completion.hpp"

#include "bridge/flags.hpp"
#include "bridge/script_text.hpp"
#include "bridge/ui_thread.hpp"

#include <utility>

namespace bridge {

namespace {

void run_answer(Browser* browser, CallFrame* frame, const std::string& script) {
  if (frame)
    frame->run_script(script);
  else
    run_script(browser, script);
}

}  // namespace

CompletionCallback::CompletionCallback(int call_id, BrowserRef browser, CallFrameRef frame)
    : call_id_(call_id),
      browser_(std::move(browser)),
      frame_(std::move(frame)),
      document_(browser_ ? browser_->document() : 0) {}

CompletionCallback::CompletionCallback(CompletionCallback&& other) noexcept
    : call_id_(std::exchange(other.call_id_, -1)),
      browser_(std::move(other.browser_)),
      frame_(std::move(other.frame_)),
      document_(other.document_),
      script_(std::move(other.script_)) {
  // Clearing the source leaves it detached (browser_ null), and that is what makes end_call on it
  // return at once.
  other.browser_ = nullptr;
  other.frame_ = nullptr;
  other.script_.clear();
}

void CompletionCallback::complete(std::string_view result_text) {
  end_call(result_text, "undefined");
}

void CompletionCallback::fail(std::string_view error_text) {
  end_call("undefined", error_text);
}

void CompletionCallback::end_call(std::string_view result_text, std::string_view error_text) {
  if (detached()) return;
  script_ = "launcher._end_call(";
  script_ += std::to_string(call_id_);
  script_ += ',';
  script_ += result_text;
  script_ += ',';
  script_ += error_text;
  script_ += ')';
  deliver();
}

void CompletionCallback::fail_code(const boost::system::error_code& code) {
  // A zero code means no error, so the promise is fulfilled with undefined instead of being
  // rejected.
  if (code.value() == 0)
    fail("undefined");
  else
    fail(bare_error_text(code));
}

void CompletionCallback::execute() {
  // Checked here as well, because deliver calls this directly on the UI thread with no posted task
  // in between.
  if (!is_shutting_down()) run_answer(browser_.get(), frame_.get(), script_);
}

void CompletionCallback::deliver() {
  if (on_ui_thread()) {
    execute();
    return;
  }
  // The task keeps the page objects alive; it runs the script as built now.
  post_to_ui([browser = browser_, frame = frame_, script = script_] {
    if (!is_shutting_down()) run_answer(browser.get(), frame.get(), script);
  });
}

}  // namespace bridge
