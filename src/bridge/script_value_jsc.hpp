// A page's script value read for a call (bridge/render.hpp's ScriptValue) through the
// JavaScriptCore C API, the engine's own conversions. For the web extension and the script
// tests; header-only so that the bridge library itself needs no JavaScriptCore. Use on the thread
// that runs the context, while the value is alive (an argument of the running call).
//
// Strings are read as the engine holds them, UTF-16 code units, and converted by the one codec
// (common/utf.hpp): a NUL is kept, a lone surrogate becomes U+FFFD and the rest of the text
// follows it.
#pragma once

#include "bridge/render.hpp"
#include "common/utf.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// One argument of a call, read through the C API.
class RawScriptValue : public ScriptValue {
 public:
  RawScriptValue(JSContextRef context, JSValueRef value) : context_(context), value_(value) {}
  std::string to_string() const override { return string_of(context_, value_); }
  int to_int() const override {
    // ECMAScript ToInt32.
    double d = JSValueToNumber(context_, value_, nullptr);
    if (!std::isfinite(d)) return 0;
    d = std::fmod(std::trunc(d), 4294967296.0);
    if (d < 0) d += 4294967296.0;
    return static_cast<int>(static_cast<std::uint32_t>(d));
  }
  double to_double() const override { return JSValueToNumber(context_, value_, nullptr); }
  bool to_bool() const override { return JSValueToBoolean(context_, value_); }
  std::vector<std::string> to_string_list() const override {
    std::vector<std::string> list;
    if (!JSValueIsArray(context_, value_)) return list;
    JSObjectRef array = JSValueToObject(context_, value_, nullptr);
    JSStringRef key = JSStringCreateWithUTF8CString("length");
    const double length =
        JSValueToNumber(context_, JSObjectGetProperty(context_, array, key, nullptr), nullptr);
    JSStringRelease(key);
    for (unsigned i = 0; i < length; ++i)
      list.push_back(string_of(context_, JSObjectGetPropertyAtIndex(context_, array, i, nullptr)));
    return list;
  }

  // UTF-8 of ToString(value) by the codec; "" when the conversion throws.
  static std::string string_of(JSContextRef context, JSValueRef value) {
    JSStringRef text = JSValueToStringCopy(context, value, nullptr);
    if (!text) return {};
    const auto* data = reinterpret_cast<const char16_t*>(JSStringGetCharactersPtr(text));
    const std::u16string_view units(data, JSStringGetLength(text));
    std::string out = utf::to_utf8(units);
    JSStringRelease(text);
    return out;
  }

 private:
  JSContextRef context_;
  JSValueRef value_;
};

}  // namespace bridge
