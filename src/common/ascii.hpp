// ASCII text rules the launcher and the bridge library share: the C library's white space,
// trimming it, letters and digits, and lower case. Bytes of multi-byte UTF-8 characters are never
// any of these, and no locale changes them.
//
// Header-only (the standard library): libzun.so uses it without linking common.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The "C" locale's white space: space, \t, \n, \v, \f, \r.
constexpr bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A-Z, a-z, 0-9 only: the C library's classes follow the locale, where a Latin-1 letter can count.
constexpr bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// text with A-Z as a-z; every other byte as it is.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// text without leading and trailing white space (is_c_space).
constexpr std::string_view trim(std::string_view text) {
  while (!text.empty() && is_c_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace common
