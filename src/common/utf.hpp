// UTF-8 <-> UTF-16 conversion (also to and from UTF-16LE bytes), JavaScript string literals
// (escaping and reading back), JSON strings and the characters a log line never shows raw,
// header-only and without dependencies, so that the launcher, libzun.so, the tools and the tests
// share one rule.
//
// Malformed input (one rule everywhere): every ill-formed UTF-8 sequence becomes one U+FFFD per
// maximal subpart (Unicode's recommended practice, what WHATWG's decoder does). A maximal
// subpart is the longest prefix of a well-formed sequence, or else one byte:
//   "\xE2\x82" (cut) -> one U+FFFD      "\xF0\x9F\x98" (cut) -> one U+FFFD
//   "\xC0\xAF" (overlong) -> two        "\xED\xA0\x80" (surrogate) -> three
//   "\xF4\x90\x80\x80" (above U+10FFFF) -> four
// A lone UTF-16 surrogate becomes U+FFFD when converted to UTF-8. Nothing else is dropped or
// added: NUL bytes and a byte-order mark are ordinary characters here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoded step of UTF-8 input.
struct Decoded {
  char32_t code_point;  // kReplacement when !valid
  std::size_t size;     // bytes consumed: the sequence, or the maximal subpart (at least 1)
  bool valid;
};

// Decodes the sequence starting at text[at]. REQUIRES: at < text.size().
constexpr Decoded decode_utf8(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t extra = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t size = 1;
  for (std::size_t k = 0; k < extra; ++k, ++size) {
    if (at + size >= text.size()) return {kReplacement, size, false};
    const unsigned char b = byte(at + size);
    if (b < lo || b > hi) return {kReplacement, size, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, size, true};
}

constexpr bool is_surrogate(char32_t u) noexcept {
  return u >= 0xD800 && u <= 0xDFFF;
}
constexpr bool is_high_surrogate(char32_t u) noexcept {
  return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool is_low_surrogate(char32_t u) noexcept {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The code point (or lone surrogate) at text[at], combining a surrogate pair; `size` gets 1 or 2.
// REQUIRES: at < text.size().
constexpr char32_t decode_utf16(std::u16string_view text, std::size_t at,
                                std::size_t& size) noexcept {
  const char32_t u = text[at];
  if (is_high_surrogate(u) && at + 1 < text.size() && is_low_surrogate(text[at + 1])) {
    size = 2;
    return 0x10000 + ((u - 0xD800) << 10) + (text[at + 1] - 0xDC00u);
  }
  size = 1;
  return u;
}

// Appends the UTF-8 form of cp. REQUIRES: cp <= U+10FFFF and not a surrogate.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Appends the UTF-16 form of cp (a surrogate pair above U+FFFF). REQUIRES: cp <= U+10FFFF.
inline void append_utf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// UTF-8 -> UTF-16; malformed input by the rule above.
inline std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const Decoded d = decode_utf8(utf8, i);
    append_utf16(out, d.code_point);
    i += d.size;
  }
  return out;
}

// UTF-16 -> UTF-8; a lone surrogate becomes U+FFFD.
inline std::string to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() + utf16.size() / 2);
  for (std::size_t i = 0, n = 0; i < utf16.size(); i += n) {
    const char32_t cp = decode_utf16(utf16, i, n);
    append_utf8(out, is_surrogate(cp) ? kReplacement : cp);
  }
  return out;
}

// UTF-8 -> UTF-16LE code units as bytes (low byte first), without terminator; malformed input
// by the rule above. The form the game and its server list carry text in.
inline std::string to_utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  for (const char16_t unit : to_utf16(utf8)) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

// UTF-16LE bytes -> UTF-8. The text ends at the first NUL unit; an odd last byte is ignored; a
// lone surrogate becomes U+FFFD.
inline std::string from_utf16le(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (unit == 0) break;
    units += unit;
  }
  return to_utf8(units);
}

// Any bytes -> well-formed UTF-8, by the rule above (valid text comes back unchanged).
inline std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_utf8(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.size));
    } else {
      append_utf8(out, kReplacement);
    }
    i += d.size;
  }
  return out;
}

// True when text is well-formed UTF-8.
constexpr bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

// ---- Text for log lines -------------------------------------------------------------------
//
// A log line shows outside text (from the page, a server or the game) as the reader sees it, so a
// text must not be able to change how the line reads rather than what it says: break it, hide
// characters, or reorder what follows.

// True for the characters a log line never carries raw: the controls (C0, DEL, C1), the line and
// paragraph separators U+2028 and U+2029, and the format characters (general category Cf of
// Unicode 15: the soft hyphen, the bidirectional marks, embeddings, overrides and isolates, the
// zero-width characters and joiners, the invisible operators, the byte-order mark, the Arabic
// and Syriac number signs, the interlinear annotation marks, the tag characters, ...).
constexpr bool is_hidden_in_log(char32_t cp) noexcept {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  struct Range {
    char32_t first, last;
  };
  constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };  // ascending; U+2028-U+2029 (the separators) joined with U+202A-U+202E
  for (const Range& r : kFormat) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

// Appends the decoded step `d` of text (at text[at]) as a log line shows it: malformed input as
// U+FFFD (by the one rule), a character hidden in logs as `replacement`, the rest unchanged.
inline void append_for_log(std::string& out, std::string_view text, std::size_t at,
                           const Decoded& d, char replacement) {
  if (!d.valid) {
    append_utf8(out, kReplacement);
  } else if (is_hidden_in_log(d.code_point)) {
    out += replacement;
  } else {
    out.append(text.substr(at, d.size));
  }
}

// Appends UTF-8 text (any bytes) for a log line, each step by append_for_log.
inline void append_for_log(std::string& out, std::string_view text, char replacement) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    append_for_log(out, text, i, d, replacement);
    i += d.size;
  }
}

// ---- JavaScript string literals ------------------------------------------------------------
//
// Escaping makes a text safe inside a '...' or "..." literal that the page's JavaScript engine
// reads back as the same string: the controls (0x00-0x1F, DEL 0x7F and 0x80-0x9F), U+2028, U+2029
// and lone surrogates become \uXXXX (upper-case hex), the double quote, the single quote and the
// backslash get a backslash, everything else is copied as UTF-8. No raw control character is
// left in the literal, so the script text stays clean in the page's logs and consoles.

// Appends \uXXXX for one UTF-16 code unit (or a code point up to U+FFFF).
inline void append_js_unit_escape(std::string& out, char32_t unit) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Appends one code point (or lone surrogate) escaped.
inline void append_js_escaped_char(std::string& out, char32_t cp) {
  const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  if (control || cp == 0x2028 || cp == 0x2029 || is_surrogate(cp)) {
    append_js_unit_escape(out, cp);
  } else if (cp == '"' || cp == '\'' || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
  } else {
    append_utf8(out, cp);
  }
}

// Appends UTF-16 text escaped, without quotes; a lone surrogate keeps its value as \uXXXX.
inline void append_js_escaped(std::string& out, std::u16string_view utf16) {
  for (std::size_t i = 0, n = 0; i < utf16.size(); i += n)
    append_js_escaped_char(out, decode_utf16(utf16, i, n));
}

// Appends UTF-8 text escaped, without quotes; malformed input by the rule above.
inline void append_js_escaped(std::string& out, std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const Decoded d = decode_utf8(utf8, i);
    append_js_escaped_char(out, d.code_point);
    i += d.size;
  }
}

// A double-quoted JavaScript string literal holding the text.
inline std::string js_string_literal(std::string_view utf8) {
  std::string out = "\"";
  append_js_escaped(out, utf8);
  return out += '"';
}

inline std::string js_string_literal(std::u16string_view utf16) {
  std::string out = "\"";
  append_js_escaped(out, utf16);
  return out += '"';
}

// ---- JSON strings --------------------------------------------------------------------------
//
// What the tools print and the tests write as JSON: the double quote and the backslash get a
// backslash, \b \f \n \r \t their short forms, the other controls below 0x20 \u00xx (as
// JSON.stringify writes them); every other byte is copied as it is (callers pass UTF-8).

// The text escaped for a JSON string, without quotes.
inline std::string json_escaped(std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// A double-quoted JSON string holding the text.
inline std::string json_string(std::string_view bytes) {
  return '"' + json_escaped(bytes) + '"';
}

// Reading a literal back. The reader takes the literals these writers make, and only what every
// engine reads alike: it exists to get a string out of a written text without an engine, and
// refuses the rest so that the caller can hand that text to the engine instead.

// The value of one hexadecimal digit; -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the JavaScript string literal in double or single quotes that starts at text[at],
// appends the code units of its string to out and moves `at` past the closing quote. Accepted
// inside: well-formed UTF-8 except raw line terminators (LF, CR, U+2028, U+2029) and raw NUL
// (scripts reach the engine as C strings, where a NUL ends the script); the escapes \" \' \\ \n
// \r \t \b \f \v, \0 when no digit follows, \xHH and \uHHHH (surrogates as written: a pair
// stays a pair, a lone one stays lone).
// Returns false, with `at` unchanged and out unspecified, for anything else: no quote at
// text[at], a literal cut short, a raw line terminator or NUL, invalid UTF-8 (the writers above
// never write it: they turn malformed input into U+FFFD), a line continuation, \u{...}, legacy
// octal escapes and escapes of other characters.
inline bool read_js_string_literal(std::string_view text, std::size_t& at, std::u16string& out) {
  if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return false;
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size();) {
    const char c = text[i];
    if (c == quote) {
      at = i + 1;
      return true;
    }
    if (c != '\\') {
      const Decoded d = decode_utf8(text, i);
      if (!d.valid || d.code_point == 0 || d.code_point == '\n' || d.code_point == '\r' ||
          d.code_point == 0x2028 || d.code_point == 0x2029)
        return false;
      append_utf16(out, d.code_point);
      i += d.size;
      continue;
    }
    if (++i >= text.size()) return false;
    const char e = text[i++];
    switch (e) {
      case '"':
      case '\'':
      case '\\':
        out += static_cast<char16_t>(e);
        break;
      case 'n':
        out += u'\n';
        break;
      case 'r':
        out += u'\r';
        break;
      case 't':
        out += u'\t';
        break;
      case 'b':
        out += u'\b';
        break;
      case 'f':
        out += u'\f';
        break;
      case 'v':
        out += u'\v';
        break;
      case '0':
        if (i < text.size() && text[i] >= '0' && text[i] <= '9') return false;
        out += u'\0';
        break;
      case 'x':
      case 'u': {
        const std::size_t digits = e == 'x' ? 2 : 4;
        if (text.size() - i < digits) return false;
        char16_t unit = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          const int h = hex_digit_value(text[i + k]);
          if (h < 0) return false;
          unit = static_cast<char16_t>(unit * 16 + h);
        }
        out += unit;
        i += digits;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

}  // namespace utf
