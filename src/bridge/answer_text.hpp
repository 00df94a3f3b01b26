// Reads an answer script back into values, so the page side can settle a call by calling the
// page's launcher._end_call with values instead of compiling the script.
//
// CompletionCallback writes every answer as
//   launcher._end_call(<call id>,<result>,<error>)
// where result and error are the literals of bridge/script_text.hpp: undefined, null, true,
// false, NaN, Infinity, numbers, strings in double or single quotes with their escapes, arrays
// and objects of these (a trailing comma allowed, keys quoted or plain names). read_answer takes
// exactly that shape and nothing else: whatever it refuses (a hand-written ScriptText with other
// expressions, a raw line break or NUL in a string, a key "__proto__", an element hole, a lone "-")
// is left to the engine as a script, which gives every text its meaning as before. Pure code,
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge {

// One literal as the page would see it. Arrays and objects come as JSON text (UTF-16), which
// the engine's JSON reader turns into the same value the literal gives.
struct AnswerValue {
  enum class Kind : std::uint8_t { undefined, null, boolean, number, string, json };
  Kind kind = Kind::undefined;
  bool boolean = false;
  double number = 0;
  std::u16string text;  // Kind::string: the string; Kind::json: the JSON text
};

struct Answer {
  double call_id = 0;
  AnswerValue result;
  AnswerValue error;
};

// True when script is launcher._end_call(<number>,<literal>,<literal>) and nothing else.
bool read_answer(std::string_view script, Answer& answer);

// True when text (surrounding spaces allowed) is one literal of the kinds above.
bool read_literal(std::string_view text, AnswerValue& value);

}  // namespace bridge
