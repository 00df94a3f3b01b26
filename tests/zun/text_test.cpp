// Number reading, text conversion, percent-escaping and JavaScript literals of the bridge library.
#include "zun/helpers.hpp"
#include "zun/log.hpp"
#include "zun/log_lines.hpp"
#include "zun/page.hpp"
#include "zun/server_list.hpp"
#include "zun/text.hpp"

#include "common/utf.hpp"
#include "testing/utf_cases.hpp"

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

// Each set keeps its own bytes and writes every other one %XX in its own case: URL parts keep
// RFC 3986's unreserved set, D-Bus address values the set an address may leave unescaped.
TEST(ZunText, PercentEscapingKeepsEachSetsOwnBytes) {
  using zun::PercentSafe;
  const struct {
    PercentSafe safe;
    std::string_view bytes;
    const char* escaped;
  } cases[] = {
      {PercentSafe::url_unreserved, "AZaz09-._~", "AZaz09-._~"},
      {PercentSafe::url_unreserved, "/\\*", "%2F%5C%2A"},
      {PercentSafe::url_unreserved, " %?#&=@:+;,", "%20%25%3F%23%26%3D%40%3A%2B%3B%2C"},
      {PercentSafe::url_unreserved, std::string_view("\0\xff\xc3\xa4", 4), "%00%FF%C3%A4"},
      {PercentSafe::dbus_address, "AZaz09-._/\\*", "AZaz09-._/\\*"},
      {PercentSafe::dbus_address, "~", "%7e"},
      {PercentSafe::dbus_address, " %?#&=@:+;,", "%20%25%3f%23%26%3d%40%3a%2b%3b%2c"},
      {PercentSafe::dbus_address, std::string_view("\0\xff\xc3\xa4", 4), "%00%ff%c3%a4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zun::percent_escaped(c.bytes, c.safe), c.escaped)
        << (c.safe == PercentSafe::url_unreserved ? "url " : "dbus ") << c.escaped;
  }
}

std::string le_bytes(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// The library's conversions as the game and the page meet them, over the codec's table: texts
// for the game (UTF-16LE), texts from the game, clean UTF-8 and page literals.
TEST(ZunText, ConversionsFollowTheOneRule) {
  for (const auto& c : utf_test::from_utf8_cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf::to_utf16le(c.utf8), le_bytes(c.utf16));
    EXPECT_EQ(zun::sanitize_utf8(c.utf8), utf::to_utf8(c.utf16));
    EXPECT_EQ(zun::Page::text(c.utf8), utf::js_string_literal(c.utf16));
    const zun_test::Question q =
        zun_test::parse_question(zun::Page::expression("l2w_f", {zun::Page::text(c.utf8)}));
    ASSERT_TRUE(q.well_formed);
    EXPECT_EQ(q.args, std::vector<std::string>{utf::to_utf8(c.utf16)});
  }
  for (const auto& c : utf_test::from_utf16_cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf::from_utf16le(le_bytes(c.utf16)), c.utf8);
  }
}

// Where the library's texts end.
TEST(ZunText, TextsEndAtTheFirstNul) {
  EXPECT_EQ(utf::to_utf16le(std::string("A\0B", 3)), std::string("A\0\0\0B\0", 6));
  EXPECT_EQ(utf::from_utf16le(std::string("H\0i\0\0\0x\0", 8)), "Hi");
  EXPECT_EQ(utf::from_utf16le(std::string("H\0i", 3)), "H");  // an odd last byte is ignored
  EXPECT_EQ(zun::sanitize_utf8(std::string("ok\0rest", 7)), "ok");
  EXPECT_EQ(zun::sanitize_utf8(std::string("\xE2\x82\0\xFF", 4)), "\xEF\xBF\xBD");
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
      "sep\xE2\x80\xA8"
      "ar\xE2\x80\xA9"
      "tors",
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

// Outside texts in log lines: control and format characters become "?", the length is capped at a
// character boundary with the whole length given.
TEST(ZunText, LoggableTexts) {
  const std::string x511(511, 'x'), x512(512, 'x');
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\x1b[31mred", "a?[31mred"},
      {"tab\there\r\n", "tab?here??"},
      {"del\x7f", "del?"},
      {"next\xc2\x85line", "next?line"},                 // U+0085, a C1 control
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // é and U+00A0 stay
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"evil\xe2\x80\xaegpj.exe", "evil?gpj.exe"},          // U+202E, right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9 \xef\xbb\xbf", "?x? ?"},  // isolates, BOM
      {"a\xe2\x80\xa8"
       "b\xe2\x80\x8b"
       "c",
       "a?b?c"},  // U+2028, zero-width space
      {std::string("a\0b", 3), "a?b"},
      {x512, x512},
      {x512 + "y", x512 + "...(513 bytes)"},
      {x511 + "\xc3\xa9", x511 + "...(513 bytes)"},  // é does not fit: cut before it
      {std::string(100000, '\n'), std::string(512, '?') + "...(100000 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(zun::loggable(c.text), c.logged) << c.text.size();
}

// A server text on its way into a log line.
TEST(ZunText, ServerTextsInLogLinesAreCleaned) {
  zun_test::LogLines log;
  // U+009B is a terminal's control sequence introducer; XML allows it, unlike ESC.
  const std::string motd =
      "\xc2\x9b"
      "31mred\tx\ny" +
      std::string(5000, 'm');
  std::vector<zun::ServerEnt> out;
  zun::parse_server_list("<list><server><motd>" + motd + "</motd></server></list>", out);
  bool found = false;
  for (const std::string& line : log.lines()) {
    if (line.rfind("Unknown value [motd]", 0) != 0) continue;
    found = true;
    EXPECT_LT(line.size(), 600u);
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(line.find('\t'), std::string::npos);
    EXPECT_NE(line.find("[?31mred?x?ymmm"), std::string::npos) << line;
    EXPECT_NE(line.find("...(5012 bytes)]"), std::string::npos) << line;
  }
  EXPECT_TRUE(found);
}

}  // namespace
