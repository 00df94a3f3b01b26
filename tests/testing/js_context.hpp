// A JavaScriptCore context for tests that run page-side text without an engine or a display:
// code evaluated, results read as text. For test programs that link JavaScriptCore.
#pragma once

#include <jsc/jsc.h>

#include <string>

namespace testing_support {

class JsContext {
 public:
  JsContext() : ctx_(jsc_context_new()) {}
  virtual ~JsContext() { g_object_unref(ctx_); }
  JsContext(const JsContext&) = delete;
  JsContext& operator=(const JsContext&) = delete;

  // Evaluates code; the result as a string, or "EXCEPTION: <message>".
  std::string eval(const std::string& code) {
    JSCValue* v = jsc_context_evaluate(ctx_, code.data(), static_cast<gssize>(code.size()));
    std::string out;
    if (JSCException* e = jsc_context_get_exception(ctx_)) {
      out = std::string("EXCEPTION: ") + jsc_exception_get_message(e);
      jsc_context_clear_exception(ctx_);
    } else {
      out = text_of(v);
    }
    g_object_unref(v);
    return out;
  }

  // The value as JavaScript's String() gives it (embedded NULs kept).
  static std::string text_of(JSCValue* value) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    if (!bytes) return {};
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", data ? size : 0);
    g_bytes_unref(bytes);
    return text;
  }

  JSCContext* context() const { return ctx_; }

 protected:
  JSCContext* ctx_;
};

}  // namespace testing_support
