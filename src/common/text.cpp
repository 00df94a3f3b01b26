/*
 * Trims one trailing NUL before handing text to the utf.hpp codec, feeds zlib's crc32 in bounded
 * chunks, and reads the monotonic clock as a wrapping millisecond count.
 */
#include "common/text.hpp"

#include "common/utf.hpp"

#include <zlib.h>

#include <chrono>
#include <ctime>

namespace common {
namespace {

template <typename Text>
Text drop_terminating_nul(Text text) {
  // Only one NUL goes: "ab\0\0" becomes "ab\0".
  if (!text.empty() && text.back() == 0) text.remove_suffix(1);
  return text;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  return utf::to_utf16(drop_terminating_nul(text));
}

std::string utf16_to_utf8(std::u16string_view text) {
  return utf::to_utf8(drop_terminating_nul(text));
}

std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t previous) noexcept {
  uLong crc = previous;
  const auto* p = static_cast<const Bytef*>(data);
  while (n > 0) {
    // zlib takes a uInt length, so 2^30-byte chunks fit it; passing the running crc on gives the
    // one-call result.
    const uInt chunk = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

std::uint32_t tick_count() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // Truncation wraps about every 49.7 days.
  return static_cast<std::uint32_t>(ms);
}

}  // namespace common
