// The shape every page question of the bridge must have, whatever text the game, a server or the
// page put into it: `l2w_<name>(<arg>,...) || ''` where each argument is a decimal number or a
// double-quoted string literal with no raw quote, backslash sequence cut short, control
// character (0x00-0x1F, DEL 0x7F, the C1 controls U+0080-U+009F), U+2028 or U+2029 inside. A raw
// quote, line break or cut escape could end the literal early or break the expression, and so run
// text from outside as script; the other controls are escaped so that the page's logs and
// consoles show no raw control character (the escaper of common/utf.hpp makes all of these
// \u escapes).
#pragma once

#include <cctype>
#include <string_view>

namespace fuzz {

inline bool well_formed_page_question(std::string_view e) {
  if (e.substr(0, 4) != "l2w_") return false;
  std::size_t i = 4;
  while (i < e.size() && (std::isalnum(static_cast<unsigned char>(e[i])) || e[i] == '_')) ++i;
  if (i >= e.size() || e[i] != '(') return false;
  ++i;
  if (i < e.size() && e[i] == ')') return e.substr(i + 1) == " || ''";
  for (;;) {
    if (i >= e.size()) return false;
    if (e[i] == '"') {
      ++i;
      for (;;) {
        if (i >= e.size()) return false;
        const auto c = static_cast<unsigned char>(e[i]);
        if (c == '"') break;
        if (c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < e.size() && (static_cast<unsigned char>(e[i + 1]) & 0xE0) == 0x80)
          return false;  // U+0080-U+009F
        if (c == 0xE2 && e.substr(i, 3) >= "\xE2\x80\xA8" && e.substr(i, 3) <= "\xE2\x80\xA9")
          return false;
        if (c == '\\') {
          if (i + 1 >= e.size()) return false;
          const char n = e[i + 1];
          if (n == 'u') {
            for (std::size_t k = 2; k < 6; ++k) {
              if (i + k >= e.size() || !std::isxdigit(static_cast<unsigned char>(e[i + k])))
                return false;
            }
            i += 6;
            continue;
          }
          if (std::string_view("\"'\\nrtbf").find(n) == std::string_view::npos) return false;
          i += 2;
          continue;
        }
        ++i;
      }
      ++i;  // the closing quote
    } else {
      if (e[i] == '-') ++i;
      const std::size_t digits = i;
      while (i < e.size() && std::isdigit(static_cast<unsigned char>(e[i]))) ++i;
      if (i == digits) return false;
    }
    if (i >= e.size()) return false;
    if (e[i] == ')') return e.substr(i + 1) == " || ''";
    if (e[i] != ',') return false;
    ++i;
  }
}

}  // namespace fuzz
