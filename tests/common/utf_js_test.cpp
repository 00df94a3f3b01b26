// The literal escaper and reader against the page's JavaScript engine: every literal reads back
// as exactly the code units it was made from (lone surrogates included), in double and in single
// quotes, and the reader reads what the engine reads.
#include "common/utf.hpp"

#include "testing/js_literal_cases.hpp"
#include "testing/utf_cases.hpp"

#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <string>
#include <vector>

namespace {

class JsLiteral : public ::testing::Test {
 protected:
  JsLiteral() : ctx_(jsc_context_new()) {}
  ~JsLiteral() override { g_object_unref(ctx_); }

  // The code units of the string the literal evaluates to, as "u1,u2,...".
  std::string units_of(const std::string& literal) {
    const std::string code =
        "(function (s) { var a = []; for (var k = 0; k < s.length; ++k) a.push(s.charCodeAt(k));"
        " return a.join(','); })(" +
        literal + ")";
    JSCValue* v = jsc_context_evaluate(ctx_, code.data(), static_cast<gssize>(code.size()));
    char* text = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
    const std::string out = text ? text : "not a string: the literal broke the script";
    g_free(text);
    g_object_unref(v);
    jsc_context_clear_exception(ctx_);
    return out;
  }

  static std::string joined(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(static_cast<unsigned>(units[i]));
    }
    return out;
  }

  // Checks the UTF-16 text in both quote forms.
  void expect_round_trip(std::u16string_view text) {
    std::string single = "'";
    utf::append_js_escaped(single, text);
    single += '\'';
    EXPECT_EQ(units_of(utf::js_string_literal(text)), joined(text));
    EXPECT_EQ(units_of(single), joined(text));
  }

  JSCContext* ctx_;
};

TEST_F(JsLiteral, EveryUnitBelowA0AndTheHardOnesReadBack) {
  std::vector<std::u16string> texts;
  for (char16_t u = 0; u < 0xA0; ++u) texts.push_back({u'<', u, u'>'});
  for (char16_t u : {0x2028, 0x2029, 0xFEFF, 0xFFFD, 0xFFFF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF}) {
    texts.push_back({u'<', u, u'>'});
    texts.push_back({u});
  }
  texts.push_back(u"\"'\\\"\\'\\\\");
  texts.push_back(u"\" + alert(1) + \"' + alert(2) + '");
  texts.push_back(u"\\u0041\\x41\\\n");
  texts.push_back({char16_t(0xD83D), char16_t(0xDE00), char16_t(0xDE00), char16_t(0xD83D)});
  for (const auto& text : texts) {
    SCOPED_TRACE(joined(text));
    expect_round_trip(text);
  }
}

TEST_F(JsLiteral, TableRowsReadBack) {
  for (const auto& c : utf_test::from_utf16_cases()) {
    SCOPED_TRACE(c.label);
    expect_round_trip(c.utf16);  // lone surrogates keep their value
  }
  for (const auto& c : utf_test::from_utf8_cases()) {
    SCOPED_TRACE(c.label);
    // UTF-8 input reads back as the text the codec makes of it.
    EXPECT_EQ(units_of(utf::js_string_literal(c.utf8)), joined(c.utf16));
  }
}

// The reader agrees with the engine on every literal it reads.
TEST_F(JsLiteral, ReaderAgreesWithTheEngine) {
  for (const auto& c : utf_test::literal_cases()) {
    if (!c.read) continue;
    SCOPED_TRACE(c.label);
    EXPECT_EQ(units_of(c.text.substr(0, c.text.size() - c.rest.size())), joined(c.units));
  }
}

}  // namespace
