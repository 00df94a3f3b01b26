// The codec, the literal escaper and the literal reader of common/utf.hpp, and the launcher's
// text functions over the same table of texts.
#include "common/utf.hpp"

#include "common/text.hpp"
#include "testing/js_literal_cases.hpp"
#include "testing/utf_cases.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// For every shared table row, the library codec and the launcher's entry point must give the same
// UTF-16.
TEST(Utf, Utf8ToUtf16ByTheOneRule) {
  for (const auto& c : utf_test::from_utf8_cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf::to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(common::utf8_to_utf16(c.utf8), c.utf16);  // the launcher's entry point
    // Clean UTF-8 is the same text; valid input is unchanged.
    EXPECT_EQ(utf::to_valid_utf8(c.utf8), utf::to_utf8(c.utf16));
    // is_valid_utf8 must be true exactly when cleaning the input changes nothing.
    EXPECT_EQ(utf::is_valid_utf8(c.utf8), utf::to_valid_utf8(c.utf8) == c.utf8);
  }
}

// Every UTF-16 row, including rows with lone surrogates, must convert to UTF-8 that passes the
// validity check.
TEST(Utf, Utf16ToUtf8ByTheOneRule) {
  for (const auto& c : utf_test::from_utf16_cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf::to_utf8(c.utf16), c.utf8);
    EXPECT_EQ(common::utf16_to_utf8(c.utf16), c.utf8);  // the launcher's entry point
    EXPECT_TRUE(utf::is_valid_utf8(c.utf8));
  }
}

TEST(Utf, ValidityOfEachRow) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"caf\xC3\xA9 \xEF\xBF\xBD", true},  // a literal U+FFFD is valid
      {"\xF4\x8F\xBF\xBF", true},
      {"caf\xE9", false},
      {"\xED\xA0\x80", false},
      {"\xEF\xBF", false},
      {"\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf::is_valid_utf8(c.text), c.valid) << c.text;
}

// Code points of every length, both ways.
TEST(Utf, EveryCodePointRoundTrips) {
  // Every code point below 0x11000 is tried, which covers every encoded length. Above that the
  // loop steps by 0x3F, which is one less than 64, so the low six bits shift by one each step and
  // the last continuation byte takes every value.
  for (char32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x11000 ? 1 : 0x3F)) {
    // Surrogates are not scalar values and have no UTF-8 form of their own.
    if (utf::is_surrogate(cp)) continue;
    std::string utf8;
    utf::append_utf8(utf8, cp);
    std::u16string utf16;
    utf::append_utf16(utf16, cp);
    // ASSERT stops at the first failing code point instead of reporting thousands of them.
    ASSERT_EQ(utf::to_utf16(utf8), utf16) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(utf::to_utf8(utf16), utf8) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_TRUE(utf::is_valid_utf8(utf8)) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

struct EscapeCase {
  const char* label;
  std::u16string text;
  std::string escaped;
};

TEST(Utf, JsEscaping) {
  const EscapeCase cases[] = {
      {"plain", u"abc", "abc"},
      {"quotes", u"a\"b'c", "a\\\"b\\'c"},
      {"backslash", u"a\\b", "a\\\\b"},
      {"controls upper-case hex", u"\n\t\r\x1F\x01", "\\u000A\\u0009\\u000D\\u001F\\u0001"},
      {"nul", std::u16string(u"a\0b", 3), "a\\u0000b"},
      {"del",
       u"a\x7F"
       "b",
       "a\\u007Fb"},
      {"C1 controls", u"\x80\x85\x9B\x9F", "\\u0080\\u0085\\u009B\\u009F"},
      {"first and last after the controls kept", u"~\u00A0", "~\xC2\xA0"},
      {"line separators", u"\u2028\u2029", "\\u2028\\u2029"},
      {"non-ascii kept", u"caf\u00E9 \uFEFF", "caf\xC3\xA9 \xEF\xBB\xBF"},
      {"pair as UTF-8", u"\U0001F600\U0010FFFF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"lone surrogates keep their value",
       std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC01)}, "a\\uD800b\\uDC01"},
      {"high before a pair", std::u16string{char16_t(0xDBFF), char16_t(0xD83D), char16_t(0xDE00)},
       "\\uDBFF\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    utf::append_js_escaped(out, c.text);
    EXPECT_EQ(out, c.escaped);
    // js_string_literal is the escaped text inside double quotes.
    EXPECT_EQ(utf::js_string_literal(c.text), "\"" + c.escaped + "\"");
  }
}

// UTF-8 input is escaped as the UTF-16 text it converts to: malformed parts become U+FFFD.
TEST(Utf, JsEscapingOfUtf8FollowsTheOneRule) {
  for (const auto& c : utf_test::from_utf8_cases()) {
    SCOPED_TRACE(c.label);
    std::string from_utf8, from_utf16;
    utf::append_js_escaped(from_utf8, c.utf8);
    utf::append_js_escaped(from_utf16, c.utf16);
    // The UTF-8 overload of the escaper must match the UTF-16 overload applied to the converted
    // text.
    EXPECT_EQ(from_utf8, from_utf16);
    EXPECT_EQ(utf::js_string_literal(c.utf8), "\"" + from_utf16 + "\"");
  }
}

// The reader starts where it is told and stops after the closing quote; a refusal leaves the
// position where it was.
TEST(Utf, JsLiteralsReadInsideATextOrNot) {
  for (const auto& c : utf_test::literal_cases()) {
    SCOPED_TRACE(c.label);
    // The "f(" prefix puts the literal at offset 2, so the reader is tested starting inside a
    // larger text.
    const std::string text = "f(" + c.text;
    std::size_t at = 2;
    std::u16string units;
    ASSERT_EQ(utf::read_js_string_literal(text, at, units), c.read);
    if (c.read) {
      EXPECT_EQ(units, c.units);
      EXPECT_EQ(text.substr(at), c.rest);
    } else {
      EXPECT_EQ(at, 2u);
    }
  }
}

// Whatever the escaper writes, in either quote, reads back as the code units it was made from.
TEST(Utf, JsLiteralsReadBackAsWritten) {
  // The reader must consume the whole literal, up to and including its closing quote.
  const auto read_back = [](const std::string& literal) {
    std::size_t at = 0;
    std::u16string units;
    EXPECT_TRUE(utf::read_js_string_literal(literal, at, units)) << literal;
    EXPECT_EQ(at, literal.size());
    return units;
  };
  // The lambda is generic because text is a std::string in one loop and a std::u16string in the
  // other. The single-quoted literal is built by hand around the escaper's output.
  const auto both_quotes = [&](const auto& text, const std::u16string& units) {
    std::string single = "'";
    utf::append_js_escaped(single, text);
    EXPECT_EQ(read_back(utf::js_string_literal(text)), units);
    EXPECT_EQ(read_back(single + "'"), units);
  };
  for (const auto& c : utf_test::from_utf8_cases()) {
    SCOPED_TRACE(c.label);
    both_quotes(c.utf8, c.utf16);  // malformed parts were written as U+FFFD
  }
  for (const auto& c : utf_test::from_utf16_cases()) {
    SCOPED_TRACE(c.label);
    both_quotes(c.utf16, c.utf16);  // lone surrogates keep their value
  }
  std::u16string every_unit;
  // The counter is char32_t so that u <= 0xFFFF can end the loop. The string holds all 65536 code
  // units, including every lone surrogate and surrogates in reversed order.
  for (char32_t u = 0; u <= 0xFFFF; ++u) every_unit += static_cast<char16_t>(u);
  both_quotes(every_unit, every_unit);
}

// The characters a log line never shows raw, at both ends of every range, beside the
// characters just outside them that stay.
TEST(Utf, JsonStrings) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain é", R"("plain é")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xff", "\"\xff\""},  // bytes are copied: the callers pass UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf::json_string(c.text), c.json) << c.json;
    // json_string must equal json_escaped wrapped in double quotes.
    EXPECT_EQ('"' + utf::json_escaped(c.text) + '"', c.json) << c.json;
  }
}

TEST(Utf, CharactersHiddenInLogs) {
  const char32_t hidden[] = {
      0x00,    0x0A,    0x1B,    0x1F,    0x7F,    0x80,    0x85,    0x9F,  // controls
      0x00AD,  0x0600,  0x0605,  0x061C,  0x06DD,  0x070F,  0x0890,  0x0891,
      0x08E2,  0x180E,  0x200B,  0x200C,  0x200D,  0x200E,  0x200F,  // zero width, marks
      0x2028,  0x2029,                                               // separators
      0x202A,  0x202B,  0x202C,  0x202D,  0x202E,                    // embeddings, overrides
      0x2060,  0x2064,  0x2066,  0x2067,  0x2068,  0x2069,  0x206A,  0x206F,  // isolates
      0xFEFF,  0xFFF9,  0xFFFB,  0x110BD, 0x110CD, 0x13430, 0x1343F, 0x1BCA0,
      0x1BCA3, 0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE0041, 0xE007F,
  };
  // Each kept value sits beside a hidden value or a range end, so a range bound that is off by one
  // fails one of the two loops.
  const char32_t kept[] = {
      0x20,    0x7E,    0xA0,    0xAC,    0xAE,    0x05FF,  0x0606,  0x061B,   0x061D,  0x06DC,
      0x06DE,  0x070E,  0x0710,  0x088F,  0x0892,  0x08E1,  0x08E3,  0x180D,   0x180F,  0x200A,
      0x2010,  0x2027,  0x202F,  0x205F,  0x2065,  0x2070,  0xFEFE,  0xFF00,   0xFFF8,  0xFFFC,
      0xFFFD,  0xFFFF,  0x110BC, 0x110BE, 0x110CC, 0x110CE, 0x1342F, 0x13440,  0x1BC9F, 0x1BCA4,
      0x1D172, 0x1D17B, 0x1F600, 0xE0000, 0xE0002, 0xE001F, 0xE0080, 0x10FFFF,
  };
  for (char32_t cp : hidden)
    EXPECT_TRUE(utf::is_hidden_in_log(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  for (char32_t cp : kept)
    EXPECT_FALSE(utf::is_hidden_in_log(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

// Each hidden character becomes one replacement character, whatever its encoded length. Malformed
// bytes become the Unicode replacement character, not the given one; in the last row the bare byte
// and the cut sequence each give one.
TEST(Utf, TextForLogLines) {
  const struct {
    const char* label;
    std::string text;
    std::string logged;
  } cases[] = {
      {"plain", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"right-to-left override", "user\xE2\x80\xAEgnp.exe", "user_gnp.exe"},
      {"isolate and pop", "\xE2\x81\xA7x\xE2\x81\xA9", "_x_"},
      {"line separator", "one\xE2\x80\xA8two\xE2\x80\xA9", "one_two_"},
      {"zero width space and BOM",
       "a\xE2\x80\x8B"
       "b\xEF\xBB\xBF",
       "a_b_"},
      {"soft hyphen", "ad\xC2\xADmin", "ad_min"},
      {"tag character", "x\xF3\xA0\x81\x81", "x_"},
      {"controls and NUL", std::string("a\n\0\x7F\xC2\x85z", 7), "a____z"},
      {"malformed", "bad\xFF\xE2\x82", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The leading "<" checks that append_for_log appends to out rather than overwriting it.
    std::string out = "<";
    utf::append_for_log(out, c.text, '_');
    EXPECT_EQ(out, "<" + c.logged);
  }
}

}  // namespace
