/*
 * Implements UTF-8 cleaning that cuts at the first NUL, percent-escaping over two kept-byte sets,
 * right trimming and C-style integer reading. c_strtol and c_strtoul share read_number, which
 * yields a sign, a capped magnitude and an overflow flag. Each caller then clamps or wraps that
 * magnitude into its own 32-bit range.
 */
#include "zun/text.hpp"

#include "common/ascii.hpp"
#include "common/utf.hpp"

namespace zun {
namespace {

using common::is_c_space;

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above any base up to 36, so an unusable character ends the digit loop.
  return 99;
}

// Reads sign and magnitude like strtoul; the magnitude saturates at 2^33 (enough to tell every
// 32-bit overflow).
void read_number(std::string_view text, int base, bool& negative, std::uint64_t& magnitude,
                 bool& overflow) {
  std::size_t i = 0;
  negative = false;
  magnitude = 0;
  overflow = false;
  while (i < text.size() && is_c_space(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const auto has_hex_prefix = [&] {
    // The prefix counts only when a hex digit follows: in base 0, "0xg" reads the lone 0 as octal
    // and stops at x, giving 0.
    return i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
           digit_value(text[i + 2]) < 16;
  };
  if (base == 0) {
    if (has_hex_prefix()) {
      base = 16;
      i += 2;
    } else if (i < text.size() && text[i] == '0') {
      // The leading 0 is not skipped; it is read as an octal digit of value 0.
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && has_hex_prefix()) {
    i += 2;
  }
  for (; i < text.size(); ++i) {
    const int d = digit_value(text[i]);
    if (d >= base) break;
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Capping at 2^33 keeps the next multiply within 64 bits and still exceeds every 32-bit limit:
    // "99999999999" caps at 8589934592, and c_strtol then gives INT32_MAX.
    if (magnitude > (std::uint64_t{1} << 33)) {
      magnitude = std::uint64_t{1} << 33;
      overflow = true;
    }
  }
}

}  // namespace

std::string sanitize_utf8(std::string_view bytes) {
  const std::size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  return utf::to_valid_utf8(bytes);
}

std::string percent_escaped(std::string_view bytes, PercentSafe safe) {
  const bool url = safe == PercentSafe::url_unreserved;
  const char* const hex = url ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto kept = [url](char c) {
    if (common::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_') return true;
    return url ? c == '~' : c == '/' || c == '\\' || c == '*';
  };
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    if (kept(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

std::string_view trim_right(std::string_view text) {
  while (!text.empty() && is_c_space(text.back())) text.remove_suffix(1);
  return text;
}

std::int32_t c_strtol(std::string_view text, int base) {
  bool negative = false, overflow = false;
  std::uint64_t magnitude = 0;
  read_number(text, base, negative, magnitude, overflow);
  if (negative) {
    // A magnitude of exactly 2^31 still fits: "-2147483648" gives INT32_MIN without clamping.
    return magnitude > 0x80000000ULL
               ? INT32_MIN
               : static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  }
  return magnitude > 0x7FFFFFFFULL ? INT32_MAX : static_cast<std::int32_t>(magnitude);
}

std::uint32_t c_strtoul(std::string_view text, int base) {
  bool negative = false, overflow = false;
  std::uint64_t magnitude = 0;
  read_number(text, base, negative, magnitude, overflow);
  if (magnitude > 0xFFFFFFFFULL) return 0xFFFFFFFFU;
  const auto value = static_cast<std::uint32_t>(magnitude);
  // Negation wraps modulo 2^32: "-1" gives 0xFFFFFFFF and "-2" gives 0xFFFFFFFE.
  return negative ? static_cast<std::uint32_t>(0U - value) : value;
}

}  // namespace zun
