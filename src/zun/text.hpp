// Text helpers of the bridge library: clean UTF-8 and the C library's number reading. They follow
// the header-only codec common/utf.hpp (one U+FFFD per maximal subpart of malformed input), which
// libzun.so shares without linking launcher code; UTF-16LE byte strings are its
// utf::to_utf16le and utf::from_utf16le.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zun {

// Makes any byte string valid UTF-8 (malformed input becomes U+FFFD) and cuts it at the first
// NUL byte.
std::string sanitize_utf8(std::string_view bytes);

// The byte sets percent_escaped keeps as they are.
enum class PercentSafe {
  // RFC 3986's unreserved characters, A-Z a-z 0-9 - . _ ~; escapes in upper-case hex. Safe as
  // one URL path segment or one query value.
  url_unreserved,
  // What a D-Bus address value may leave unescaped, A-Z a-z 0-9 - _ / . \ *; escapes in
  // lower-case hex.
  dbus_address,
};
// bytes with every byte outside the safe set written %XX.
std::string percent_escaped(std::string_view bytes, PercentSafe safe);

// `text` without trailing white space (space, \t, \n, \v, \f, \r).
std::string_view trim_right(std::string_view text);

// The C library's string-to-integer conversion of a 32-bit `long` / `unsigned long` with the
// given base (0: "0x" hexadecimal, leading "0" octal, else decimal): leading white space and a
// sign are allowed, reading stops at the first unusable character, no digits give 0, values out
// of range saturate (strtol) or wrap by negation and saturate (strtoul).
std::int32_t c_strtol(std::string_view text, int base = 0);
std::uint32_t c_strtoul(std::string_view text, int base = 0);

}  // namespace zun
