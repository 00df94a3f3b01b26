// The render side of a page call: what `api_call` does before the message leaves the web
// process. Engine-free: the web extension adapts JavaScriptCore values to ScriptValue, calls
// pack_api_call, and either sends the message or throws the exception text into the script.
//
// Checks, in order: the native function is "api_call" ("Unknown native function"), at least two
// arguments ("Not enough arguments"); then the entries with the given name in registry order: an
// entry whose argument count (2 + declared) differs sets "invalid number of arguments" and the
// next entry is tried; the first that fits packs the arguments. No entry of that name:
// "Unknown API function" (unless an exception was already set).
#pragma once

#include "bridge/message.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// One script value, read with the engine's conversions (the value's own type is not tested).
class ScriptValue {
 public:
  virtual ~ScriptValue() = default;
  virtual std::string to_string() const = 0;  // UTF-8; may contain NUL
  virtual int to_int() const = 0;             // ToInt32
  virtual double to_double() const = 0;
  virtual bool to_bool() const = 0;
  // The elements 0 .. length-1 of an array, each read as a string; a non-array gives {}.
  virtual std::vector<std::string> to_string_list() const = 0;
};

inline constexpr std::string_view kApiNativeName = "api_call";
inline constexpr std::string_view kExcUnknownNative = "Unknown native function";
inline constexpr std::string_view kExcNotEnough = "Not enough arguments";
inline constexpr std::string_view kExcBadCount = "invalid number of arguments";
inline constexpr std::string_view kExcUnknownApi = "Unknown API function";

// True: message is filled and is to be sent. False: exception holds the text to throw.
bool pack_api_call(std::string_view native_name, std::span<const ScriptValue* const> args,
                   const SignatureTable& table, ApiMessage& message, std::string& exception);

}  // namespace bridge
