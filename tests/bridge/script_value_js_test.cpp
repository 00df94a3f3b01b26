// A page's values as a call reads them (the web extension's reader): strings come out as the
// codec's UTF-8 of the engine's UTF-16, whole, whatever units they hold.
#include "bridge/script_value_jsc.hpp"
#include "testing/utf_cases.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test gets its own JavaScriptCore global context, created in the constructor and released in
// the destructor.
class ScriptValueJs : public ::testing::Test {
 protected:
  ScriptValueJs() : context_(JSGlobalContextCreate(nullptr)) {}
  ~ScriptValueJs() override { JSGlobalContextRelease(context_); }

  // Builds a JS string straight from UTF-16 units, so lone surrogates reach the engine exactly as
  // the codec rows give them.
  JSValueRef string_value(std::u16string_view units) {
    JSStringRef text =
        JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size());
    JSValueRef value = JSValueMakeString(context_, text);
    JSStringRelease(text);
    return value;
  }

  // A script that throws fails the test with its text, and JSEvaluateScript then returns null
  // instead of a value.
  JSValueRef run(const char* script) {
    JSStringRef text = JSStringCreateWithUTF8CString(script);
    JSValueRef exception = nullptr;
    JSValueRef value = JSEvaluateScript(context_, text, nullptr, nullptr, 0, &exception);
    JSStringRelease(text);
    EXPECT_EQ(exception, nullptr) << script;
    return value;
  }

  JSGlobalContextRef context_;
};

// Every codec row's UTF-16 units must read back as that row's UTF-8, so the page reader converts
// by the shared codec's rules.
TEST_F(ScriptValueJs, StringsFollowTheCodecRows) {
  for (const auto& c : utf_test::from_utf16_cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(bridge::RawScriptValue(context_, string_value(c.utf16)).to_string(), c.utf8);
  }
}

// What a page writes: the text after a lone surrogate or a NUL is kept.
TEST_F(ScriptValueJs, PageStringsAreReadWhole) {
  struct Case {
    const char* script;
    std::string text;
  };
  // Each unpaired surrogate becomes one replacement character and the text after it is kept. The
  // ten-byte expected text keeps the NUL and what follows it. A number and an object are read
  // through their string conversion.
  const Case cases[] = {
      {R"('a\uD800b')",
       "a\xEF\xBF\xBD"
       "b"},
      {R"('save\uD83D.txt')", "save\xEF\xBF\xBD.txt"},
      {R"('keep\uD800.bak')", "keep\xEF\xBF\xBD.bak"},
      {R"('\uDC00\uD800x')", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {R"('\uD83D\uDE00 pair')", "\xF0\x9F\x98\x80 pair"},
      {R"('nul\0inside')", std::string("nul\0inside", 10)},
      {R"(({toString() { return 'obj\uDFFFend'; }}))",
       "obj\xEF\xBF\xBD"
       "end"},
      {"12.5", "12.5"},
      {"''", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(bridge::RawScriptValue(context_, run(c.script)).to_string(), c.text);
  }
}

TEST_F(ScriptValueJs, ListElementsAreReadWhole) {
  // Elements are read with the same whole-string rule, and the number 7 comes back as the text
  // "7".
  const bridge::RawScriptValue list(context_, run(R"(['a\uD800b', 'c\0d', '\uD83D', 7])"));
  const std::vector<std::string> expected = {
      "a\xEF\xBF\xBD"
      "b",
      std::string("c\0d", 3), "\xEF\xBF\xBD", "7"};
  EXPECT_EQ(list.to_string_list(), expected);
}

}  // namespace
