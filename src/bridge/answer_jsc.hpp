// Settling a call in a page's script context from its answer script (bridge/answer_text.hpp)
// without compiling it, through the JavaScriptCore C API. For the web extension and the script
// tests; header-only so that the bridge library itself needs no JavaScriptCore. Call on the
// thread that runs the context.
#pragma once

#include "bridge/answer_text.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <string_view>

namespace bridge {

// The value of one answer literal in context; null when the engine refuses the JSON text.
inline JSValueRef make_answer_value(JSContextRef context, const AnswerValue& value) {
  using Kind = AnswerValue::Kind;
  switch (value.kind) {
    case Kind::undefined:
      return JSValueMakeUndefined(context);
    case Kind::null:
      return JSValueMakeNull(context);
    case Kind::boolean:
      return JSValueMakeBoolean(context, value.boolean);
    case Kind::number:
      return JSValueMakeNumber(context, value.number);
    case Kind::string:
    case Kind::json: {
      JSStringRef text = JSStringCreateWithCharacters(
          reinterpret_cast<const JSChar*>(value.text.data()), value.text.size());
      JSValueRef made = value.kind == Kind::string ? JSValueMakeString(context, text)
                                                   : JSValueMakeFromJSONString(context, text);
      JSStringRelease(text);
      return made;
    }
  }
  return nullptr;
}

// Does what running script in context would do, when script is an answer of the plain shape:
// the page's own launcher._end_call (whatever the page has made of it) is called with the call
// id, result and error as values, in the context's realm, and what it throws stays with it.
// Returns false when the text is not of that shape or
// launcher._end_call is not a function there: the caller then runs the script itself.
inline bool settle_answer(JSGlobalContextRef context, std::string_view script) {
  static JSStringRef const launcher_name = JSStringCreateWithUTF8CString("launcher");
  static JSStringRef const end_call_name = JSStringCreateWithUTF8CString("_end_call");
  Answer answer;
  if (!read_answer(script, answer)) return false;
  JSValueRef arguments[3] = {JSValueMakeNumber(context, answer.call_id),
                             make_answer_value(context, answer.result),
                             make_answer_value(context, answer.error)};
  if (!arguments[1] || !arguments[2]) return false;
  JSValueRef exception = nullptr;
  JSValueRef launcher =
      JSObjectGetProperty(context, JSContextGetGlobalObject(context), launcher_name, &exception);
  if (exception || !launcher || !JSValueIsObject(context, launcher)) return false;
  JSObjectRef object = JSValueToObject(context, launcher, nullptr);
  JSValueRef end_call = JSObjectGetProperty(context, object, end_call_name, &exception);
  if (exception || !end_call || !JSValueIsObject(context, end_call)) return false;
  JSObjectRef function = JSValueToObject(context, end_call, nullptr);
  if (!JSObjectIsFunction(context, function)) return false;
  JSObjectCallAsFunction(context, function, object, 3, arguments, &exception);
  return true;
}

}  // namespace bridge
