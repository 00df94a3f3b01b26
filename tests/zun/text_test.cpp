// Number reading, UTF-16 conversion and JavaScript literals of the bridge library.
#include "zun/helpers.hpp"
#include "zun/page.hpp"
#include "zun/text.hpp"

#include <gtest/gtest.h>

namespace {

struct NumberCase {
  const char* text;
  std::int32_t as_long;
  std::uint32_t as_ulong;
};

TEST(ZunText, NumbersFollowTheCLibraryWithBaseZero) {
  const NumberCase cases[] = {
      {"", 0, 0},
      {"42", 42, 42},
      {"  +17xyz", 17, 17},
      {"0x1B59", 7001, 7001},
      {"0X1f", 31, 31},
      {"017", 15, 15},
      {"08", 0, 0},  // octal stops at 8
      {"0x", 0, 0},
      {"-5", -5, 0xFFFFFFFBu},
      {"2147483648", 2147483647, 2147483648u},
      {"-2147483649", INT32_MIN, 2147483647u},
      {"4294967296", 2147483647, 0xFFFFFFFFu},
      {"99999999999999999999", 2147483647, 0xFFFFFFFFu},
      {"abc", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zun::c_strtol(c.text), c.as_long) << c.text;
    EXPECT_EQ(zun::c_strtoul(c.text), c.as_ulong) << c.text;
  }
}

TEST(ZunText, Utf16RoundTripAndReplacement) {
  EXPECT_EQ(zun::to_utf8(zun::to_utf16("A\xC3\xA9\xF0\x9F\x98\x80")), "A\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(zun::to_utf16("\xFF"), u"\uFFFD");
  EXPECT_EQ(zun::to_utf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(zun::to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(zun::utf16le_bytes("A\xC3\xA9"), std::string("A\0\xE9\0", 4));
  EXPECT_EQ(zun::from_utf16le(std::string("H\0i\0\0\0x\0", 8)), "Hi");
  EXPECT_EQ(zun::from_utf16le(std::string("H\0i", 3)), "H");
  EXPECT_EQ(zun::sanitize_utf8(std::string("ok\0rest", 7)), "ok");
}

// Every hostile text comes back unchanged when the page reads the expression, and the
// expression stays one call.
TEST(ZunText, PageExpressionsKeepHostileTextsInsideTheirLiteral) {
  const std::string hostile[] = {
      "plain",
      "quote\" + alert(1) + \"",
      "back\\slash\\",
      "\\\"",
      "line\nbreak\r\ttab",
      "\x01\x1f\x7f",
      "sep\xE2\x80\xA8" "ar\xE2\x80\xA9" "tors",
      "') || l2w_evil('",
      "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAE",
      "",
  };
  for (const std::string& text : hostile) {
    const std::string e =
        zun::Page::expression("l2w_getWebLinkUrl", {zun::Page::number(-3), zun::Page::text(text)});
    const zun_test::Question q = zun_test::parse_question(e);
    ASSERT_TRUE(q.well_formed) << e;
    EXPECT_EQ(q.function, "l2w_getWebLinkUrl");
    ASSERT_EQ(q.args.size(), 2u);
    EXPECT_EQ(q.args[0], "-3");
    EXPECT_EQ(q.args[1], text);
  }
  EXPECT_EQ(zun::Page::expression("l2w_getOTP", {}), "l2w_getOTP() || ''");
  EXPECT_EQ(zun::Page::expression("l2w_gameEnd", {"65535", "7"}), "l2w_gameEnd(65535,7) || ''");
}

TEST(ZunText, NoCallbackAnswersEmptyWithoutAsking) {
  zun::Page page(nullptr, nullptr);
  EXPECT_EQ(page.ask("l2w_getOTP"), "");
}

}  // namespace
