// Bytes as lower-case hexadecimal digits, two a byte ("\x3d\x01" -> "3d01"): how the tests write
// payloads for game-sim and compare hashes. Header only.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

inline std::string hex(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace testing_support
