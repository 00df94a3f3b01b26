// The one table of texts for UTF-8 <-> UTF-16 conversion: malformed input (one U+FFFD per
// maximal subpart, a lone surrogate -> U+FFFD) and the valid edge cases. Every user of the
// codec (the launcher, libzun.so, game-sim) runs its own entry points over the same rows.
// No row holds a NUL: the users differ there on purpose (each test checks its own rule).
#pragma once

#include <string>
#include <vector>

namespace utf_test {

// UTF-8 bytes and the UTF-16 text they convert to.
struct FromUtf8 {
  const char* label;
  std::string utf8;
  std::u16string utf16;
};

// UTF-16 units and the UTF-8 text they convert to.
struct FromUtf16 {
  const char* label;
  std::u16string utf16;
  std::string utf8;
};

inline const std::vector<FromUtf8>& from_utf8_cases() {
  static const std::vector<FromUtf8> cases = {
      {"empty", "", u""},
      {"ascii", "abc", u"abc"},
      {"two bytes", "caf\xC3\xA9", u"caf\u00E9"},
      {"smallest of each length", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80",
       u"\u0080\u0800\U00010000"},
      {"largest of each length", "\x7F\xDF\xBF\xEF\xBF\xBF", u"\u007F\u07FF\uFFFF"},
      {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
      {"max code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"byte-order mark kept", "\xEF\xBB\xBFx", u"\uFEFFx"},
      {"literal replacement", "\xEF\xBF\xBD", u"\uFFFD"},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", u"\u2028\u2029"},
      {"cut 3-byte", "\xE2\x82", u"\uFFFD"},
      {"cut 4-byte", "\xF0\x9F\x98", u"\uFFFD"},
      {"cut then ascii", "\xE2\x82z", u"\uFFFDz"},
      {"cut then valid", "\xF0\x9F\x98\xF0\x9F\x98\x80", u"\uFFFD\U0001F600"},
      {"lone Latin-1 byte", "caf\xE9", u"caf\uFFFD"},
      {"lone continuation", "\x80", u"\uFFFD"},
      {"bytes FE FF", "\xFE\xFF", u"\uFFFD\uFFFD"},
      {"overlong 2-byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong 3-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80",
       u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"above max", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead F5", "\xF5\x80", u"\uFFFD\uFFFD"},
      // Unicode's own example of maximal subparts (chapter 3, U+FFFD substitution).
      {"unicode example",
       "a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
  };
  return cases;
}

inline const std::vector<FromUtf16>& from_utf16_cases() {
  static const std::vector<FromUtf16> cases = {
      {"empty", u"", ""},
      {"bmp", u"caf\u00E9 \u20AC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"max code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"byte-order mark kept", u"\uFEFFx", "\xEF\xBB\xBFx"},
      {"largest unit", u"\uFFFF", "\xEF\xBF\xBF"},
      {"lone high", std::u16string{u'x', char16_t(0xD800)}, "x\xEF\xBF\xBD"},
      {"lone low", std::u16string{char16_t(0xDC00), u'y'}, "\xEF\xBF\xBDy"},
      {"high before a pair", std::u16string{char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)},
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"pair reversed", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  return cases;
}

}  // namespace utf_test
