// Settling calls from answers without compiling them: for every kind of answer the writers make,
// the page sees exactly what running the answer as a script gives it (value, type, prototype,
// key order, error), and the texts nobody writes are left to the engine as scripts.
#include "bridge/answer_jsc.hpp"
#include "bridge/api.hpp"
#include "bridge/script_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

// A page context with the prelude's call table and a describe() that tells every detail of a
// value the page could look at.
class Page {
 public:
  // Runs the prelude (built from an empty list) before the helper script, because wait_call uses
  // launcher._begin_call from it. describe encodes exactly what a page can observe: prototype
  // checks for arrays, errors and objects, key order through Object.keys, and -0 apart from 0, so
  // two settlements compare equal only if they are indistinguishable to page code.
  Page() : context_(JSGlobalContextCreate(nullptr)) {
    run(bridge::build_prelude({}));
    run(R"JS(
      function describe(v) {
        if (v === null) return "null";
        if (Array.isArray(v))
          return "[" + (Object.getPrototypeOf(v) === Array.prototype) + ":" +
                 v.map(describe).join(",") + "]";
        if (v instanceof Error)
          return "Error(" + (Object.getPrototypeOf(v) === Error.prototype) + ":" +
                 JSON.stringify(v.message) + ")";
        if (typeof v === "object")
          return "{" + (Object.getPrototypeOf(v) === Object.prototype) + ":" +
                 Object.keys(v).map(function(k) { return JSON.stringify(k) + "=" + describe(v[k]); })
                     .join(",") + "}";
        if (typeof v === "number") return Object.is(v, -0) ? "-0" : String(v);
        if (typeof v === "string") return JSON.stringify(v);
        return typeof v + ":" + String(v);
      }
      var got = [];
      function wait_call() {
        return launcher._begin_call(function(v) { got.push("f " + describe(v)); },
                                    function(e) { got.push("r " + describe(e)); });
      }
    )JS");
  }
  // Each Page owns one context and releases it here; copying is deleted so two objects can never
  // release the same context.
  ~Page() { JSGlobalContextRelease(context_); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Returns the text of the thrown exception when evaluation fails, otherwise the text of the
  // result, so a syntax error in an answer is compared like any other outcome.
  std::string run(const std::string& script) {
    JSStringRef text = JSStringCreateWithUTF8CString(script.c_str());
    JSValueRef exception = nullptr;
    JSValueRef value = JSEvaluateScript(context_, text, nullptr, nullptr, 0, &exception);
    JSStringRelease(text);
    return string_of(exception ? exception : value);
  }
  JSGlobalContextRef context() const { return context_; }

 private:
  // A null value or a failed conversion yields an empty string. The buffer is sized to the maximum
  // UTF-8 size, then cut to the bytes written, minus one for the terminating NUL that the count
  // includes.
  std::string string_of(JSValueRef value) {
    if (!value) return {};
    JSStringRef text = JSValueToStringCopy(context_, value, nullptr);
    if (!text) return {};
    std::string out(JSStringGetMaximumUTF8CStringSize(text), '\0');
    out.resize(JSStringGetUTF8CString(text, out.data(), out.size()) - 1);
    JSStringRelease(text);
    return out;
  }

  JSGlobalContextRef context_;
};

// Produces the literal that bridge::write_result really writes for a value, so the cases exercise
// actual writer output rather than hand-written text.
std::string result_text(auto value) {
  std::string out;
  bridge::write_result(out, value);
  return out;
}

struct AnswerCase {
  const char* label;
  std::string result;  // the result literal ("undefined" for a rejection)
  std::string error;   // the error literal ("undefined" for a fulfilment)
  // The value settle_answer is expected to return, meaning it settled the call itself instead of
  // leaving the text to the engine.
  bool direct;         // settled without a script
};

// What the page's call table records after the answer, by script or directly.
std::string settled_by(const AnswerCase& c, bool directly, bool& took_direct) {
  // A fresh page each time, so the scripted run and the direct run share no state.
  Page page;
  // The returned id is spliced into the answer as text; the second pending call gets a different
  // id.
  const std::string id = page.run("wait_call()");
  page.run("wait_call()");  // a second pending call that this answer must leave alone
  const std::string script = "launcher._end_call(" + id + "," + c.result + "," + c.error + ")";
  took_direct = false;
  // When settle_answer declines (returns false), the same script is evaluated instead, as a caller
  // would do.
  if (directly) took_direct = bridge::settle_answer(page.context(), script);
  if (!took_direct) page.run(script);
  // Reports both what the callbacks recorded and which ids are still pending, so settling the
  // wrong call or both calls shows up as a mismatch.
  return page.run("got.join('|') + ' pending ' + Object.keys(launcher._pending_calls).join()");
}

TEST(SettleAnswer, EveryWrittenAnswerSettlesAsItsScriptWould) {
  // Both surrogate code units stand alone: a letter follows the high one and the low one ends the
  // string.
  const std::u16string lone{u'a', char16_t(0xD800), u'b', char16_t(0xDC01)};
  const std::string controls("tab\t nl\n nul", 12);
  const AnswerCase cases[] = {
      {"undefined", "undefined", "undefined", true},
      {"true", result_text(true), "undefined", true},
      {"false", result_text(false), "undefined", true},
      {"zero", result_text(0), "undefined", true},
      {"negative", result_text(-42), "undefined", true},
      {"int64", result_text(std::int64_t{9007199254740993}), "undefined", true},
      {"double", result_text(0.1), "undefined", true},
      {"double exponent", result_text(1e+06), "undefined", true},
      {"double small", result_text(-1.5e-07), "undefined", true},
      {"NaN", result_text(std::numeric_limits<double>::quiet_NaN()), "undefined", true},
      {"-Infinity", result_text(-std::numeric_limits<double>::infinity()), "undefined", true},
      {"negative zero", "-0", "undefined", true},
      {"empty string", result_text(std::string()), "undefined", true},
      {"quotes and backslash", result_text(std::string("a\"b'c\\d")), "undefined", true},
      {"controls", result_text(controls), "undefined", true},
      {"non-ascii", result_text(std::string("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")),
       "undefined", true},
      {"line separators", result_text(std::string("\xE2\x80\xA8\xE2\x80\xA9")), "undefined", true},
      {"lone surrogates", result_text(lone), "undefined", true},
      {"string list", result_text(std::vector<std::string>{"a", "b\"c", ""}), "undefined", true},
      {"empty list", result_text(std::vector<std::string>{}), "undefined", true},
      {"number list", result_text(std::vector<int>{3, -1}), "undefined", true},
      {"nested list", result_text(std::vector<std::vector<std::string>>{{"x"}, {}}), "undefined",
       true},
      {"map", result_text(std::map<std::string, int>{{"b", 2}, {"a", 1}, {"10", 3}}), "undefined",
       true},
      {"empty map", result_text(std::map<std::string, double>{}), "undefined", true},
      {"record", "{name:'x',size:12,rate:1.5,done:false,peers:[{ip:\"1.2.3.4\",},],}", "undefined",
       true},
      {"record with spaces", " { a : [ 1 , 2 ] , 'b' : null } ", "undefined", true},
      {"duplicate keys", "{a:1,a:2,}", "undefined", true},
      {"system error", "undefined", "'file_read:system:111'", true},
      {"exception text", "undefined", bridge::quoted("bad \"thing\""), true},
      {"empty error fulfils", "undefined", "''", true},
      {"error with result", "1", "'x'", true},
      // Texts no writer makes: the engine reads them as before.
      {"expression", "1+1", "undefined", false},
      {"call", "String(5)", "undefined", false},
      {"element hole", "[1,,2]", "undefined", false},
      {"leading hole", "[,1]", "undefined", false},
      {"proto key", "{__proto__:[]}", "undefined", false},
      {"quoted proto key", "{'__proto__':{a:1}}", "undefined", false},
      {"octal-looking", "010", "undefined", false},
      {"raw line break", "'a\nb'", "undefined", false},
      {"raw NUL", std::string("'a\0b'", 5), "undefined", false},  // the script ends at it
      {"invalid UTF-8", "'caf\xE9'", "undefined", false},
      {"hex number", "0x10", "undefined", false},
      {"undefined in a list", "[undefined]", "undefined", false},
      {"NaN in a list", "[NaN]", "undefined", false},
      {"template", "`x`", "undefined", false},
      {"unknown escape", "'\\q'", "undefined", false},
      {"braced escape", "'\\u{1F600}'", "undefined", false},
      {"syntax error", "[1,2", "undefined", false},
  };
  // Each case runs twice: once purely by script as the reference, once through settle_answer; the
  // outputs must match and the direct flag must equal the expectation.
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ": " + c.result + " / " + c.error);
    bool direct = false;
    // With directly false, settled_by never sets the flag to true, so this one carries no
    // information.
    bool unused = false;
    const std::string by_script = settled_by(c, false, unused);
    EXPECT_EQ(settled_by(c, true, direct), by_script);
    EXPECT_EQ(direct, c.direct);
  }
}

// The page's own launcher._end_call is what settles, replaced or not; a page without one gets
// the script (and its error) as before.
TEST(SettleAnswer, ThePagesEndCallDecides) {
  // setup is run after the call is pending; recorded is what got holds afterwards.
  struct PageCase {
    const char* label;
    const char* setup;
    bool direct;
    const char* recorded;
  };
  // "wrapped" shows the replacement is called with launcher as this; "throws" is still reported as
  // settled even though nothing is recorded; the last two return false, leaving the script to the
  // caller.
  const PageCase cases[] = {
      {"wrapped",
       "var e = launcher._end_call; launcher._end_call = function(i, r, x) {"
       " got.push('wrapped ' + i + ' ' + this.revision); return e(i, r, x); };",
       true, "wrapped 0 GITDIR-N|f \"v\""},
      {"throws", "launcher._end_call = function() { throw new Error('no'); };", true, ""},
      {"not a function", "launcher._end_call = 5;", false, ""},
      {"no launcher", "launcher = undefined;", false, ""},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.label);
    Page page;
    page.run("wait_call()");
    page.run(c.setup);
    // Id 0 is the call opened by wait_call on this fresh page, as the wrapped case's record shows.
    EXPECT_EQ(bridge::settle_answer(page.context(), "launcher._end_call(0,\"v\",undefined)"),
              c.direct);
    EXPECT_EQ(page.run("got.join('|')"), c.recorded);
  }
}

}  // namespace
