// bridge::ScriptValue over a JavaScriptCore value (JSC GLib API), for the tests that run page
// scripts in a JavaScriptCore context of their own. The web extension reads its values through
// the C API instead (bridge/script_value_jsc.hpp).
//
// Strings are read with jsc_value_to_string_as_bytes, so a NUL inside a text survives.
#pragma once

#include "bridge/render.hpp"
#include "testing/js_context.hpp"

#include <jsc/jsc.h>

#include <string>
#include <vector>

namespace bridge {

class JscScriptValue : public ScriptValue {
 public:
  explicit JscScriptValue(JSCValue* value) : value_(value) {}  // not owned

  std::string to_string() const override { return string_of(value_); }
  int to_int() const override { return jsc_value_to_int32(value_); }
  double to_double() const override { return jsc_value_to_double(value_); }
  bool to_bool() const override { return jsc_value_to_boolean(value_); }
  std::vector<std::string> to_string_list() const override {
    std::vector<std::string> list;
    if (!jsc_value_is_array(value_)) return list;
    JSCValue* length = jsc_value_object_get_property(value_, "length");
    const int n = jsc_value_to_int32(length);
    g_object_unref(length);
    for (int i = 0; i < n; ++i) {
      JSCValue* element = jsc_value_object_get_property_at_index(value_, static_cast<guint>(i));
      list.push_back(string_of(element));
      g_object_unref(element);
    }
    return list;
  }

  static std::string string_of(JSCValue* value) {
    return testing_support::JsContext::text_of(value);
  }

 private:
  JSCValue* value_;
};

}  // namespace bridge
