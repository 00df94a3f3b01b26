/*
 * Reads an answer script back into values with a small recursive-descent Reader that walks the
 * UTF-8 bytes by a single forward-moving position. read_answer demands the exact prefix
 * "launcher._end_call(", a number id, two literals separated by commas, a closing parenthesis and
 * nothing after it but spaces; read_literal demands one literal and the end. A top-level string
 * becomes UTF-16 text, while arrays and objects are rewritten as JSON text so the engine's JSON
 * reader can rebuild them. Any construct that JSON would read differently from the literal is
 * refused, and the caller then leaves the text to the engine.
 */
#include "bridge/answer_text.hpp"

#include "common/utf.hpp"

#include <charconv>
#include <limits>

namespace bridge {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool is_name_char(char c) {
  return is_name_start(c) || is_digit(c);
}

// text as a JSON string.
void append_json_string(std::u16string& out, std::u16string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += u'"';
  for (const char16_t unit : text) {
    if (unit == u'"' || unit == u'\\') {
      out += u'\\';
      out += unit;
    } else if (unit < 0x20) {
      out += u"\\u00";
      out += static_cast<char16_t>(hex[unit >> 4]);
      out += static_cast<char16_t>(hex[unit & 0xF]);
    } else {
      out += unit;
    }
  }
  out += u'"';
}

// A recursive reader of the literals (see the header), refusing anything else.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // No spaces are skipped here, so read_answer's prefix must begin at the very first byte. substr
  // clamps at the end, so a short input just fails the comparison.
  bool take_text(std::string_view text) {
    if (in_.substr(pos_, text.size()) != text) return false;
    pos_ += text.size();
    return true;
  }
  bool take(char c) {
    skip_space();
    if (pos_ >= in_.size() || in_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool at_end() {
    skip_space();
    return pos_ == in_.size();
  }

  bool value(AnswerValue& v) {
    skip_space();
    const char c = peek();
    if (c == '"' || c == '\'') {
      v.kind = AnswerValue::Kind::string;
      v.text.clear();
      return string(v.text);
    }
    if (c == '[' || c == '{') {
      v.kind = AnswerValue::Kind::json;
      v.text.clear();
      return depth_ok() && json(v.text);
    }
    if (c == '-' || is_digit(c)) {
      std::string_view text;
      v.kind = AnswerValue::Kind::number;
      return number(text, v.number);
    }
    // name() returns empty when no name can start here (end of input included), so any other
    // character falls through to the final refusal.
    const std::string_view word = name();
    if (word == "undefined") {
      v.kind = AnswerValue::Kind::undefined;
    } else if (word == "null") {
      v.kind = AnswerValue::Kind::null;
    } else if (word == "true" || word == "false") {
      v.kind = AnswerValue::Kind::boolean;
      v.boolean = word == "true";
    } else if (word == "NaN") {
      v.kind = AnswerValue::Kind::number;
      v.number = std::numeric_limits<double>::quiet_NaN();
    } else if (word == "Infinity") {
      v.kind = AnswerValue::Kind::number;
      v.number = std::numeric_limits<double>::infinity();
    } else {
      return false;
    }
    return true;
  }

 private:
  // json() checks the depth before entering another level, so up to 64 nested levels are read and
  // a 65th is refused instead of recursing further.
  static constexpr int max_depth = 64;

  // Past the end, peek returns '\0', which matches no character class, so every scanning loop
  // stops at the end without a bounds check of its own.
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  void skip_space() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  bool depth_ok() const { return depth_ < max_depth; }

  std::string_view name() {
    const std::size_t start = pos_;
    if (!is_name_start(peek())) return {};
    while (is_name_char(peek())) ++pos_;
    return in_.substr(start, pos_ - start);
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, also -Infinity; not followed by a name
  // character or a dot. text is the number as written (for JSON); empty for -Infinity.
  bool number(std::string_view& text, double& value) {
    const std::size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      // After a minus, "Infinity" is tried before digits, and a following name character is
      // refused, so "-Infinityx" fails.
      if (take_text("Infinity")) {
        if (is_name_char(peek())) return false;
        text = {};
        value = -std::numeric_limits<double>::infinity();
        return true;
      }
    }
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
    }
    // A trailing name character or dot is refused, so "01", "0x10" and "1.5.2" all fail here.
    if (is_name_char(peek()) || peek() == '.') return false;
    text = in_.substr(start, pos_ - start);
    // from_chars must consume the whole matched text. A value too large for a double, such as
    // "1e999", reports result_out_of_range, so that literal is refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
  }

  // A string literal in double or single quotes into out (UTF-16).
  bool string(std::u16string& out) { return utf::read_js_string_literal(in_, pos_, out); }

  // A value inside an array or object, written as JSON into out.
  bool json(std::u16string& out) {
    skip_space();
    const char c = peek();
    if (c == '"' || c == '\'') {
      std::u16string text;
      if (!string(text)) return false;
      append_json_string(out, text);
      return true;
    }
    if (c == '[' || c == '{') {
      if (!depth_ok()) return false;
      ++depth_;
      const bool read = c == '[' ? array(out) : object(out);
      --depth_;
      return read;
    }
    if (c == '-' || is_digit(c)) {
      std::string_view text;
      double value = 0;
      // The text is empty only for -Infinity, because every other accepted number contains at
      // least one digit.
      if (!number(text, value) || text.empty()) return false;  // -Infinity has no JSON
      out.append(text.begin(), text.end());
      return true;
    }
    const std::string_view word = name();
    // undefined, NaN and Infinity have no JSON form, so inside an array or object they are refused
    // rather than written.
    if (word != "true" && word != "false" && word != "null") return false;
    out.append(word.begin(), word.end());
    return true;
  }

  // [a,b,] with at most one trailing comma and no holes.
  bool array(std::u16string& out) {
    // The caller has already seen '[' at pos_. A comma is written only before elements after the
    // first, so "[1,]" is read as 1, then the comma, then ']' ends the loop, giving "[1]". "[,1]"
    // and "[1,,]" fail because json() meets a comma.
    ++pos_;
    out += u'[';
    for (bool first = true;; first = false) {
      if (take(']')) break;
      if (!first) out += u',';
      if (!json(out)) return false;
      if (take(',')) continue;
      if (take(']')) break;
      return false;
    }
    out += u']';
    return true;
  }

  // {name:value,"name":value,} with plain or quoted names.
  bool object(std::u16string& out) {
    ++pos_;
    out += u'{';
    for (bool first = true;; first = false) {
      if (take('}')) break;
      if (!first) out += u',';
      skip_space();
      std::u16string key;
      if (peek() == '"' || peek() == '\'') {
        if (!string(key)) return false;
      } else {
        const std::string_view word = name();
        // A key must be a quoted string or a name, so a number key as in {1:2} is refused.
        if (word.empty()) return false;
        key.assign(word.begin(), word.end());
      }
      // In a literal this name sets the prototype; JSON makes it a property.
      if (key == u"__proto__") return false;
      // Keys are always written quoted, so {a:1} becomes {"a":1}.
      append_json_string(out, key);
      if (!take(':')) return false;
      out += u':';
      if (!json(out)) return false;
      if (take(',')) continue;
      if (take('}')) break;
      return false;
    }
    out += u'}';
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

bool read_literal(std::string_view text, AnswerValue& value) {
  Reader reader(text);
  // at_end allows only spaces, tabs and line breaks after the literal.
  return reader.value(value) && reader.at_end();
}

bool read_answer(std::string_view script, Answer& answer) {
  Reader reader(script);
  AnswerValue id;
  // Spaces are allowed around the commas and before ')', but not inside the prefix. For example,
  // "launcher._end_call(3, 'ok', undefined)" gives call_id 3, a string result "ok" and an
  // undefined error. call_id is assigned only after every other check has passed.
  return reader.take_text("launcher._end_call(") && reader.value(id) &&
         id.kind == AnswerValue::Kind::number && reader.take(',') && reader.value(answer.result) &&
         reader.take(',') && reader.value(answer.error) && reader.take(')') && reader.at_end() &&
         (answer.call_id = id.number, true);
}

}  // namespace bridge
