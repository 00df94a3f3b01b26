// The table of JavaScript string literals for utf::read_js_string_literal: what it reads (the
// code units, and the text left after the closing quote) and what it refuses. The reader's own
// test checks every row; the engine's test checks that every row read agrees with the engine.
#pragma once

#include <string>
#include <vector>

namespace utf_test {

struct LiteralCase {
  const char* label;
  std::string text;      // starts with the literal
  bool read;             // false: refused
  std::u16string units;  // the string's code units, when read
  std::string rest;      // what follows the closing quote, when read
};

inline const std::vector<LiteralCase>& literal_cases() {
  static const std::vector<LiteralCase> cases = {
      {"double quotes", R"("abc")", true, u"abc", ""},
      {"single quotes", "'abc'", true, u"abc", ""},
      {"empty", R"("")", true, u"", ""},
      {"ends at its own quote", R"("a",'b') || '')", true, u"a", R"(,'b') || '')"},
      {"the other quote inside", R"('say "hi"' "it's")", true, u"say \"hi\"", R"( "it's")"},
      {"quote, apostrophe and backslash escaped", R"("\"\'\\")", true, u"\"'\\", ""},
      {"named escapes", R"("\n\r\t\b\f\v")", true, u"\n\r\t\b\f\v", ""},
      {"nul escape", R"("a\0b")", true, std::u16string(u"a\0b", 3), ""},
      {"hex escapes", R"("\x41\xe9\xFF")", true, u"A\u00E9\u00FF", ""},
      {"unicode escapes", R"("\u0041\u00e9\u20AC\u2028")", true, u"A\u00E9\u20AC\u2028", ""},
      {"surrogate pair of escapes", R"("\uD83D\uDE00")", true, u"\U0001F600", ""},
      {"lone surrogates of escapes", R"("a\uD800b\uDFFF")", true,
       std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDFFF)}, ""},
      {"UTF-8 characters", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", true,
       u"caf\u00E9 \u20AC \U0001F600", ""},
      {"raw tab and DEL", "\"a\tb\x7F\"", true, u"a\tb\x7F", ""},
      // Refused: the writers never make these, and the engine has the last word on them.
      {"no literal", "abc", false, u"", ""},
      {"nothing", "", false, u"", ""},
      {"unterminated", R"("abc)", false, u"", ""},
      {"closed by the other quote", R"("abc')", false, u"", ""},
      {"cut after a backslash", R"("abc\)", false, u"", ""},
      {"escaped closing quote", R"("abc\")", false, u"", ""},
      {"cut unicode escape", R"("\u004")", false, u"", ""},
      {"bad digit in a unicode escape", R"("\u00G1")", false, u"", ""},
      {"cut hex escape", R"("\x4")", false, u"", ""},
      {"braced unicode escape", R"("\u{41}")", false, u"", ""},
      {"octal after \\0", R"("\01")", false, u"", ""},
      {"octal escape", R"("\1")", false, u"", ""},
      {"escape of a plain letter", R"("\q")", false, u"", ""},
      {"line continuation", "\"a\\\nb\"", false, u"", ""},
      {"raw LF", "\"a\nb\"", false, u"", ""},
      {"raw CR", "\"a\rb\"", false, u"", ""},
      {"raw U+2028", "\"a\xE2\x80\xA8\"", false, u"", ""},
      {"raw U+2029", "\"a\xE2\x80\xA9\"", false, u"", ""},
      {"raw NUL", std::string("\"a\0b\"", 5), false, u"", ""},
      {"lone Latin-1 byte", "\"caf\xE9\"", false, u"", ""},
      {"cut UTF-8 sequence", "\"\xE2\x82\"", false, u"", ""},
      {"overlong UTF-8", "\"\xC0\xAF\"", false, u"", ""},
      {"encoded surrogate", "\"\xED\xA0\x80\"", false, u"", ""},
  };
  return cases;
}

}  // namespace utf_test
