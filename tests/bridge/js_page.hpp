// One JavaScriptCore context standing for a page (one frame of it) over the real API host: its
// api_call checks and packs like the web extension, the message crosses as bytes to the host;
// answers and page callbacks run back in the same context. For test programs that link
// JavaScriptCore.
#pragma once

#include "bridge/host.hpp"
#include "bridge/jsc_value.hpp"
#include "bridge/message.hpp"
#include "testing/js_context.hpp"

#include <jsc/jsc.h>

#include <memory>
#include <string>
#include <vector>

namespace bridge_test {

class JsPage : public bridge::Browser, public bridge::CallFrame, public testing_support::JsContext {
 public:
  // api_call packs with `signatures` (the host's when null). With answer_here the answers go to
  // this frame (through `self`, which the owner sets), else to the host's main frame.
  explicit JsPage(bridge::BrowserAPI_Impl& host, const bridge::SignatureTable* signatures = nullptr,
                  bool answer_here = false)
      : host_(host),
        signatures_(signatures ? *signatures : host.signatures()),
        answer_here_(answer_here) {
    JSCValue* fn = jsc_value_new_function_variadic(ctx_, "api_call", G_CALLBACK(&JsPage::api_call),
                                                   this, nullptr, G_TYPE_NONE);
    jsc_context_set_value(ctx_, "api_call", fn);
    g_object_unref(fn);
  }

  // Browser (main frame) and CallFrame (this frame) both evaluate here.
  void run_script(const std::string& script) override { eval(script); }

  // console.error and alert record into __errors and __alerts; then the host's prelude.
  void load_prelude() {
    eval(
        "var __errors = [], __alerts = [];"
        "console = { error: function() {"
        "  __errors.push(Array.prototype.slice.call(arguments).join(' ')); } };"
        "alert = function(s) { __alerts.push(s); };");
    eval(host_.prelude());
  }

  std::shared_ptr<JsPage> self;           // what the host sees as the calling frame
  std::vector<bridge::ApiMessage> calls;  // every call that reached the host, in order

 private:
  static void api_call(GPtrArray* args, JsPage* page) {
    std::vector<bridge::JscScriptValue> values;
    values.reserve(args->len);
    for (guint i = 0; i < args->len; ++i)
      values.emplace_back(static_cast<JSCValue*>(args->pdata[i]));
    std::vector<const bridge::ScriptValue*> pointers;
    for (const auto& v : values) pointers.push_back(&v);
    bridge::ApiMessage message;
    std::string exception;
    if (!bridge::pack_api_call(bridge::kApiNativeName, pointers, page->signatures_, message,
                               exception)) {
      jsc_context_throw(page->ctx_, exception.c_str());
      return;
    }
    // The message crosses the process boundary as bytes.
    bridge::ApiMessage received;
    if (!bridge::decode_message(bridge::encode_message(message), received)) {
      jsc_context_throw(page->ctx_, "bad message");
      return;
    }
    page->calls.push_back(received);
    page->host_.on_api_message(page->host_.browser(), received,
                               page->answer_here_ ? bridge::CallFrameRef(page->self) : nullptr);
  }

  bridge::BrowserAPI_Impl& host_;
  const bridge::SignatureTable& signatures_;
  bool answer_here_;
};

}  // namespace bridge_test
