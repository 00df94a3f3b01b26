// How native values and errors become JavaScript text for the page.
//
// Results (what a handler returns, see ResultTraits):
//   void -> undefined            bool -> true / false        integers -> decimal ("-" if < 0)
//   std::string (UTF-8), std::u16string -> "escaped"         ScriptText -> its text unchanged
//   std::vector<T> -> [e1,e2,]  (every element followed by ","; empty: [])
//   std::map<std::string, number> -> {"name":1,"other":2,}  (ascending name, names not escaped)
//
// Errors (what a handler throws), written by write_error_text:
//   boost::system::system_error -> 'what:category:value'
//   other std::exception        -> "what"
//   anything else               -> "UNKNOWN_ERROR"
// What-texts and category names are 8-bit texts: valid UTF-8 sequences are kept as characters,
// every other byte 0x80-0xFF becomes the character of the same value (\u00XX).
//
// Escaping (utf::append_js_escaped): the controls 0x00-0x1F, 0x7F and 0x80-0x9F become \u00XX
// (upper-case hex), " ' and \ get a backslash, U+2028, U+2029 and lone surrogates become \uXXXX,
// everything else is copied. All output is UTF-8.
#pragma once

#include <boost/system/error_code.hpp>

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bridge {

// A result that is already JavaScript text (for example a record object "{a:1,b:'x',}").
struct ScriptText {
  std::string text;
};

// Appends text (UTF-16 code units) escaped, without quotes.
void escape_utf16(std::string& out, std::u16string_view text);
// Appends UTF-8 text escaped, without quotes; malformed input becomes U+FFFD (one per maximal
// subpart, see common/utf.hpp).
void escape_utf8(std::string& out, std::string_view text);
// Appends 8-bit text (what-texts, category names) escaped, without quotes: valid UTF-8 sequences
// are kept, every other byte 0x80-0xFF becomes \u00XX.
void escape_8bit(std::string& out, std::string_view text);

// "text" as a double-quoted JavaScript string literal (UTF-8 input).
std::string quoted(std::string_view utf8);
std::string quoted(std::u16string_view utf16);

// Error texts (JavaScript expressions) for the exception being handled: call inside a catch
// block only. Returns the text, e.g. 'zip.open:system:2'.
std::string current_exception_text();
// 'what:category:value' for a system error.
std::string system_error_text(std::string_view what, const boost::system::error_code& code);
// "what" for any other exception.
std::string exception_text(std::string_view what);
// 'n/a:category:value' for a bare error code.
std::string bare_error_text(const boost::system::error_code& code);

// ---- result texts ----------------------------------------------------------------------------

inline void write_result(std::string& out, bool value) {
  out += value ? "true" : "false";
}
inline void write_result(std::string& out, const ScriptText& value) {
  out += value.text;
}
inline void write_result(std::string& out, std::string_view value) {
  out += '"';
  escape_utf8(out, value);
  out += '"';
}
inline void write_result(std::string& out, const std::string& value) {
  write_result(out, std::string_view(value));
}
inline void write_result(std::string& out, const char* value) {
  write_result(out, std::string_view(value));
}
inline void write_result(std::string& out, std::u16string_view value) {
  out += '"';
  escape_utf16(out, value);
  out += '"';
}
inline void write_result(std::string& out, const std::u16string& value) {
  write_result(out, std::u16string_view(value));
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void write_result(std::string& out,
                                                                             T value) {
  out += std::to_string(value);
}
template <class T>
void write_result(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (const auto& v : values) {
    write_result(out, v);
    out += ',';
  }
  out += ']';
}
template <class N>
requires std::is_arithmetic_v<N>
void write_result(std::string& out, const std::map<std::string, N>& values) {
  out += '{';
  for (const auto& [name, v] : values) {
    out += '"';
    out += name;
    out += "\":";
    write_result(out, v);
    out += ',';
  }
  out += '}';
}
// Doubles in the stream's default notation (six significant digits).
void write_result(std::string& out, double value);

}  // namespace bridge
