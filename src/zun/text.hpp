// Text helpers of the bridge library: UTF-16LE byte strings, clean UTF-8 and the C library's
// number reading. The conversions follow the header-only codec common/utf.hpp (one U+FFFD per
// maximal subpart of malformed input), which libzun.so shares without linking launcher code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zun {

// UTF-8 text → its UTF-16LE code units as bytes, without terminator.
std::string utf16le_bytes(std::string_view utf8);

// UTF-16LE bytes → UTF-8. The text ends at the first NUL unit; an odd last byte is ignored.
std::string from_utf16le(std::string_view bytes);

// Makes any byte string valid UTF-8 (malformed input becomes U+FFFD) and cuts it at the first
// NUL byte.
std::string sanitize_utf8(std::string_view bytes);

// `text` without trailing white space (space, \t, \n, \v, \f, \r).
std::string_view trim_right(std::string_view text);

// The C library's string-to-integer conversion of a 32-bit `long` / `unsigned long` with the
// given base (0: "0x" hexadecimal, leading "0" octal, else decimal): leading white space and a
// sign are allowed, reading stops at the first unusable character, no digits give 0, values out
// of range saturate (strtol) or wrap by negation and saturate (strtoul).
std::int32_t c_strtol(std::string_view text, int base = 0);
std::uint32_t c_strtoul(std::string_view text, int base = 0);

}  // namespace zun
