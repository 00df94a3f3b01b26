// The launcher's text conversion (the codec itself is common/utf.hpp), CRC-32 and the
// millisecond tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// UTF-8 → UTF-16 as the system converter does it for the page: malformed input becomes U+FFFD
// by the rule of common/utf.hpp; one terminating NUL at the end of the input is dropped; an
// empty conversion gives the empty text. Embedded NULs are kept.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 → UTF-8, lone surrogates becoming U+FFFD; the same NUL rule.
std::string utf16_to_utf8(std::u16string_view text);

// CRC-32 (ISO 3309, zlib's crc32); from scratch pass 0 as previous.
std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t previous = 0) noexcept;

// Milliseconds of the monotonic clock, wrapping at 2^32 (GetTickCount).
std::uint32_t tick_count() noexcept;

}  // namespace common
