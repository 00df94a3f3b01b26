// ASCII text rules the launcher and the bridge library share: the C library's white space and
// trimming it. Bytes of multi-byte UTF-8 characters are never white space here, whatever the
// locale says.
//
// Header-only (the standard library): libzun.so uses it without linking common.
#pragma once

#include <string_view>

namespace common {

// The "C" locale's white space: space, \t, \n, \v, \f, \r.
constexpr bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// text without leading and trailing white space (is_c_space).
constexpr std::string_view trim(std::string_view text) {
  while (!text.empty() && is_c_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace common
