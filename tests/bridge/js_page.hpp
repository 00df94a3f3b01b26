// One JavaScriptCore context standing for a page over the real API host: its api_call checks
// and packs like the web extension and hands the message to the host; answers and page
// callbacks run back in the same context. For test programs that link JavaScriptCore.
#pragma once

#include "bridge/host.hpp"
#include "bridge/jsc_value.hpp"

#include <jsc/jsc.h>

#include <string>
#include <vector>

namespace bridge_test {

class JsPage : public bridge::Browser {
 public:
  explicit JsPage(bridge::BrowserAPI_Impl& host) : host_(host), ctx_(jsc_context_new()) {
    JSCValue* fn = jsc_value_new_function_variadic(ctx_, "api_call", G_CALLBACK(&JsPage::api_call),
                                                   this, nullptr, G_TYPE_NONE);
    jsc_context_set_value(ctx_, "api_call", fn);
    g_object_unref(fn);
  }
  ~JsPage() override { g_object_unref(ctx_); }
  JsPage(const JsPage&) = delete;
  JsPage& operator=(const JsPage&) = delete;

  void run_script(const std::string& script) override { eval(script); }

  // Evaluates code; the result as a string, or "EXCEPTION: <message>".
  std::string eval(const std::string& code) {
    JSCValue* v = jsc_context_evaluate(ctx_, code.data(), static_cast<gssize>(code.size()));
    std::string out;
    if (JSCException* e = jsc_context_get_exception(ctx_)) {
      out = std::string("EXCEPTION: ") + jsc_exception_get_message(e);
      jsc_context_clear_exception(ctx_);
    } else {
      out = bridge::JscScriptValue::string_of(v);
    }
    g_object_unref(v);
    return out;
  }

 private:
  static void api_call(GPtrArray* args, JsPage* page) {
    std::vector<bridge::JscScriptValue> values;
    for (guint i = 0; i < args->len; ++i) values.emplace_back(static_cast<JSCValue*>(args->pdata[i]));
    std::vector<const bridge::ScriptValue*> pointers;
    for (const auto& v : values) pointers.push_back(&v);
    bridge::ApiMessage message;
    std::string exception;
    if (!bridge::pack_api_call(bridge::api_native_name, pointers, page->host_.signatures(), message,
                               exception)) {
      jsc_context_throw(page->ctx_, exception.c_str());
      return;
    }
    page->host_.on_api_message(page->host_.browser(), message);
  }

  bridge::BrowserAPI_Impl& host_;
  JSCContext* ctx_;
};

}  // namespace bridge_test
