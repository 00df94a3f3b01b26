// The render-side check and packing of a call.
#include "bridge/render.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <variant>

using namespace bridge;

namespace {

// A script value modelled on JavaScript's conversions for the types used here.
class Value : public ScriptValue {
 public:
  using V = std::variant<std::string, double, bool, std::vector<std::string>>;
  // Holds one value and converts it on request, roughly as JavaScript would for these types.
  explicit Value(V v) : v_(std::move(v)) {}
  std::string to_string() const override {
    if (auto s = std::get_if<std::string>(&v_)) return *s;
    // A double prints as its integer part, so 2.5 gives "2".
    if (auto d = std::get_if<double>(&v_)) return std::to_string(static_cast<long long>(*d));
    if (auto b = std::get_if<bool>(&v_)) return *b ? "true" : "false";
    return "list";
  }
  // Strings and lists give 0, which is why "7" packs as 0 in the integer case.
  int to_int() const override {
    if (auto d = std::get_if<double>(&v_)) return static_cast<int>(*d);
    if (auto b = std::get_if<bool>(&v_)) return *b;
    return 0;
  }
  double to_double() const override {
    if (auto d = std::get_if<double>(&v_)) return *d;
    return to_int();
  }
  // A non-empty string is true, zero is false, and a list is always true.
  bool to_bool() const override {
    if (auto s = std::get_if<std::string>(&v_)) return !s->empty();
    if (auto d = std::get_if<double>(&v_)) return *d != 0;
    if (auto b = std::get_if<bool>(&v_)) return *b;
    return true;
  }
  std::vector<std::string> to_string_list() const override {
    if (auto l = std::get_if<std::vector<std::string>>(&v_)) return *l;
    return {};
  }

 private:
  V v_;
};

// The two "dup" entries check that packing keeps looking past an entry whose arity does not fit
// and uses a later one that does.
const SignatureTable kTable = {
    {"file.download_to", CallKind::sync, {ArgType::string, ArgType::string}},
    {"os_id", CallKind::sync, {}},
    {"wnd.set_notify_icon_menu", CallKind::noresult, {ArgType::string_list}},
    {"torrent.set_session_option", CallKind::async, {ArgType::string, ArgType::number}},
    {"wnd.moveTo", CallKind::noresult, {ArgType::integer, ArgType::integer}},
    {"torrent.pause", CallKind::async, {ArgType::boolean}},
    // The same name twice: the first entry does not fit two arguments, the second does.
    {"dup", CallKind::sync, {ArgType::string}},
    {"dup", CallKind::sync, {}},
};

// `sent` is the expected return value and `exception` the expected thrown text, empty on success.
// `packed` and `call_id` are checked only when the call is sent.
struct Case {
  const char* label;
  const char* native;
  std::vector<Value::V> args;
  bool sent;
  std::string exception;
  ApiArgs packed;
  int call_id = 0;
};

TEST(PackApiCall, TableOfCalls) {
  using L = std::vector<std::string>;
  // The cases follow the check order: native name, at least a name and an id, a known function,
  // the right argument count, then conversion by declared type whatever the value's own type. A
  // non-array packs as an empty list, and "yes" packs as true.
  const Case cases[] = {
      {"wrong native name",
       "other",
       {std::string("os_id"), 0.0},
       false,
       "Unknown native function",
       {}},
      {"no arguments", "api_call", {}, false, "Not enough arguments", {}},
      {"one argument", "api_call", {std::string("os_id")}, false, "Not enough arguments", {}},
      {"unknown name", "api_call", {std::string("nope"), 0.0}, false, "Unknown API function", {}},
      {"too few",
       "api_call",
       {std::string("file.download_to"), 1.0, std::string("u")},
       false,
       "invalid number of arguments",
       {}},
      {"too many",
       "api_call",
       {std::string("os_id"), 1.0, 1.0},
       false,
       "invalid number of arguments",
       {}},
      {"no-argument entry", "api_call", {std::string("os_id"), 3.0}, true, "", {}, 3},
      {"strings",
       "api_call",
       {std::string("file.download_to"), 4.0, std::string("http://x/"), std::string("a\0b", 3)},
       true,
       "",
       {std::string("http://x/"), std::string("a\0b", 3)},
       4},
      {"list",
       "api_call",
       {std::string("wnd.set_notify_icon_menu"), -1.0, L{"Open", "", "Quit"}},
       true,
       "",
       {L{"Open", "", "Quit"}},
       -1},
      {"list from a non-array",
       "api_call",
       {std::string("wnd.set_notify_icon_menu"), -1.0, std::string("x")},
       true,
       "",
       {L{}},
       -1},
      {"double",
       "api_call",
       {std::string("torrent.set_session_option"), 9.0, std::string("k"), 2.5},
       true,
       "",
       {std::string("k"), 2.5},
       9},
      {"ints converted, type not tested",
       "api_call",
       {std::string("wnd.moveTo"), -1.0, 10.9, std::string("7")},
       true,
       "",
       {10, 0},
       -1},
      {"bool",
       "api_call",
       {std::string("torrent.pause"), 2.0, std::string("yes")},
       true,
       "",
       {true},
       2},
      {"second entry of a name fits", "api_call", {std::string("dup"), 5.0}, true, "", {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each Value is held through a unique_ptr, so the pointers in ptrs stay valid while `values`
    // grows.
    std::vector<std::unique_ptr<Value>> values;
    std::vector<const ScriptValue*> ptrs;
    for (const auto& v : c.args) {
      values.push_back(std::make_unique<Value>(v));
      ptrs.push_back(values.back().get());
    }
    ApiMessage m;
    std::string exception;
    // Both the result and the exception text are checked, so a successful pack must leave the
    // exception empty.
    EXPECT_EQ(pack_api_call(c.native, ptrs, kTable, m, exception), c.sent);
    EXPECT_EQ(exception, c.exception);
    if (c.sent) {
      // The packed name is always the first script argument.
      EXPECT_EQ(m.name, std::get<std::string>(c.args[0]));
      EXPECT_EQ(m.call_id, c.call_id);
      EXPECT_EQ(m.args, c.packed);
    }
  }
}

}  // namespace
