#include "common/text.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <ctime>

namespace {

// The NUL rule of the launcher's conversion; malformed input is utf_test.cpp's table.
TEST(TextTest, Utf8ToUtf16) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // embedded NUL kept
      {std::string("ab\0", 3), u"ab"},                       // one terminating NUL dropped
      {std::string("\0", 1), u""},
      {std::string("\xE2\x82\0", 3), u"\uFFFD"},  // cut, then the terminator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(common::utf8_to_utf16(c.in), c.out);
  }
}

TEST(TextTest, Utf16ToUtf8) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const Case cases[] = {
      {u"", ""},
      {u"caf\u00E9", "caf\xC3\xA9"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\u2028", "\xE2\x80\xA8"},
      {std::u16string(u"x\xD800", 2), "x\xEF\xBF\xBD"},  // lone high surrogate
      {std::u16string(u"\xDC00y", 2), "\xEF\xBF\xBDy"},  // lone low surrogate
      {std::u16string(u"a\0b\0", 4), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::utf16_to_utf8(c.in), c.out);
  }
}

TEST(TextTest, Crc32MatchesZlibAndChains) {
  const std::string data = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(common::crc32(data.data(), data.size()), 0x414FA339u);
  const auto first = common::crc32(data.data(), 10);
  EXPECT_EQ(common::crc32(data.data() + 10, data.size() - 10, first), 0x414FA339u);
  EXPECT_EQ(common::crc32(nullptr, 0), 0u);
}

// The tick is the monotonic clock in milliseconds, cut to 32 bits: read between two readings of
// that clock it lies between them, and it moves with it.
TEST(TextTest, TickIsMonotonic) {
  const auto monotonic_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  };
  const std::uint64_t before = monotonic_ms();
  const std::uint32_t first = common::tick_count();
  const std::uint64_t after = monotonic_ms();
  EXPECT_LE(static_cast<std::uint32_t>(first - static_cast<std::uint32_t>(before)), after - before);

  // Wait (a bounded poll of the clock itself) until 30 ms have passed: the tick moved as much.
  std::uint64_t now = monotonic_ms();
  testing_support::wait_until([&] { return (now = monotonic_ms()) >= after + 30; },
                              std::chrono::seconds(5), std::chrono::milliseconds(1));
  ASSERT_GE(now, after + 30);
  const std::uint32_t second = common::tick_count();
  EXPECT_GE(static_cast<std::uint32_t>(second - first), 30u);
  EXPECT_LE(static_cast<std::uint32_t>(second - first), monotonic_ms() - before);
}

}  // namespace
