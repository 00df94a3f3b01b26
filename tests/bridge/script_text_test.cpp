// Result texts, error texts and the two escapings.
#include "bridge/script_text.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "common/utf.hpp"
#include "testing/utf_cases.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

using namespace bridge;

namespace {

// One row of the escape table; escape_utf8 and escape_utf16 share one expected output because
// valid input must give both the same text.
struct EscapeCase {
  const char* label;
  std::string input;
  std::string utf8_out;  // escape_utf8 / escape_utf16 of the same text
  std::string bit8_out;  // escape_8bit
};

TEST(Escape, TableOfTexts) {
  const EscapeCase cases[] = {
      {"plain", "abc", "abc", "abc"},
      {"quotes", "a\"b'c", "a\\\"b\\'c", "a\\\"b\\'c"},
      {"backslash", "a\\b", "a\\\\b", "a\\\\b"},
      {"controls", std::string("\n\t\r\x1F", 4), "\\u000A\\u0009\\u000D\\u001F",
       "\\u000A\\u0009\\u000D\\u001F"},
      {"nul", std::string("a\0b", 3), "a\\u0000b", "a\\u0000b"},
      {"del",
       "a\x7F"
       "b",
       "a\\u007Fb", "a\\u007Fb"},
      {"C1 controls", "\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F", "\\u0080\\u0085\\u009B\\u009F",
       "\\u0080\\u0085\\u009B\\u009F"},
      {"first and last after the controls kept", "~\xC2\xA0", "~\xC2\xA0", "~\xC2\xA0"},
      {"non-ascii kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029", "\\u2028\\u2029"},
      {"lone byte E9", "caf\xE9", "caf\xEF\xBF\xBD", "caf\\u00E9"},
      {"bytes 80 and FF", "\x80\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\\u0080\\u00FF"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\\u00C0\\u00AF"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\\u00ED\\u00A0\\u0080"},
      {"truncated sequence", "\xE2\x82", "\xEF\xBF\xBD", "\\u00E2\\u0082"},
      {"truncated 4-byte then ascii", "\xF0\x9F\x98z", "\xEF\xBF\xBDz", "\\u00F0\\u009F\\u0098z"},
  };
  // SCOPED_TRACE puts the row's label in every failure message from the three checks below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    escape_utf8(out, c.input);
    EXPECT_EQ(out, c.utf8_out);
    out.clear();
    escape_8bit(out, c.input);
    EXPECT_EQ(out, c.bit8_out);
    // Bytes that are not valid UTF-8 have no UTF-16 form to feed escape_utf16, so those rows skip
    // the third check.
    if (utf::is_valid_utf8(c.input)) {
      out.clear();
      escape_utf16(out, common::utf8_to_utf16(c.input));
      EXPECT_EQ(out, c.utf8_out);
    }
  }
}

// A UTF-8 result reaches the page as the UTF-16 text the launcher's conversion makes of it.
TEST(Escape, Utf8ResultsFollowTheConversionRule) {
  // The shared codec cases include invalid UTF-8. Whatever utf8_to_utf16 makes of a bad sequence,
  // escape_utf8 must give the same text when applied directly.
  for (const auto& c : utf_test::from_utf8_cases()) {
    SCOPED_TRACE(c.label);
    std::string from_utf8, from_utf16;
    escape_utf8(from_utf8, c.utf8);
    escape_utf16(from_utf16, common::utf8_to_utf16(c.utf8));
    EXPECT_EQ(from_utf8, from_utf16);
  }
}

TEST(Escape, Utf16LoneSurrogatesKeepTheirValue) {
  std::string out;
  escape_utf16(out, std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC01)});
  EXPECT_EQ(out, "a\\uD800b\\uDC01");
  out.clear();
  escape_utf16(out, std::u16string{char16_t(0xD83D), char16_t(0xDE00)});
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

TEST(Escape, AllControlUnitsUseUpperCaseHex) {
  for (int c = 0; c < 0x20; ++c) {
    std::string out;
    escape_utf16(out, std::u16string(1, char16_t(c)));
    char expected[8];
    std::snprintf(expected, sizeof expected, "\\u00%02X", c);
    EXPECT_EQ(out, expected);
  }
}

// Returns what write_result appends to an initially empty string.
template <class T>
std::string text_of(const T& value) {
  std::string out;
  write_result(out, value);
  return out;
}

// Lists and maps put a comma after every element, and an empty container gives only its brackets.
// Map keys come out sorted because std::map iterates in key order. Strings are quoted and escaped,
// while ScriptText is written as given. The double 1/3 shows six significant digits.
TEST(ResultText, EveryResultType) {
  EXPECT_EQ(text_of(true), "true");
  EXPECT_EQ(text_of(false), "false");
  EXPECT_EQ(text_of(0), "0");
  EXPECT_EQ(text_of(-42), "-42");
  // -9007199254740993 has no exact double, so this text only matches if the 64-bit value is
  // written as an integer.
  EXPECT_EQ(text_of(std::int64_t{-9007199254740993}), "-9007199254740993");
  EXPECT_EQ(text_of(std::uint32_t{4294967295u}), "4294967295");
  EXPECT_EQ(text_of(std::string("say \"hi\"\n")), "\"say \\\"hi\\\"\\u000A\"");
  EXPECT_EQ(text_of(std::u16string(u"it's")), "\"it\\'s\"");
  EXPECT_EQ(text_of(std::vector<std::string>{}), "[]");
  EXPECT_EQ(text_of(std::vector<std::string>{"a", "b"}), "[\"a\",\"b\",]");
  EXPECT_EQ(text_of(std::vector<int>{1, -2}), "[1,-2,]");
  EXPECT_EQ(text_of(std::map<std::string, std::uint32_t>{}), "{}");
  EXPECT_EQ(text_of(std::map<std::string, std::uint32_t>{{"svsz", 7}, {"cpid", 4000000000u}}),
            "{\"cpid\":4000000000,\"svsz\":7,}");
  EXPECT_EQ(text_of(ScriptText{"{a:1,}"}), "{a:1,}");
  EXPECT_EQ(text_of(0.5), "0.5");
  EXPECT_EQ(text_of(1.0 / 3.0), "0.333333");
}

// Calls current_exception_text() inside the catch, where the exception is still current. A call
// that returns normally yields "nothing thrown", which matches no expected text.
std::string text_of_throw(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return current_exception_text();
  }
  return "nothing thrown";
}

TEST(ErrorText, ByKindOfException) {
  EXPECT_EQ(text_of_throw([] { common::throw_error(common::win_error_code(2), "zip.open"); }),
            "'zip.open:system:2'");
  EXPECT_EQ(text_of_throw([] {
              throw boost::system::system_error(common::net_error_code(-105), "download");
            }),
            "'download:net:-105'");
  EXPECT_EQ(text_of_throw([] { throw boost::system::system_error(common::win_error_code(5)); }),
            "':system:5'");
  EXPECT_EQ(text_of_throw([] { throw std::runtime_error("it's \"bad\""); }),
            "\"it\\'s \\\"bad\\\"\"");
  EXPECT_EQ(text_of_throw([] { throw std::runtime_error("caf\xE9"); }), "\"caf\\u00E9\"");
  EXPECT_EQ(text_of_throw([] { throw std::runtime_error("caf\xC3\xA9"); }), "\"caf\xC3\xA9\"");
  EXPECT_EQ(text_of_throw([] { throw 42; }), "\"UNKNOWN_ERROR\"");
}

// With no exception there is no what, so "n/a" takes its place.
TEST(ErrorText, BareErrorCode) {
  EXPECT_EQ(bare_error_text(common::net_error_code(404)), "'n/a:net:404'");
  EXPECT_EQ(bare_error_text(common::win_error_code(111)), "'n/a:system:111'");
}

}  // namespace
