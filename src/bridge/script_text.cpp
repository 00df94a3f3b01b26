/*
 * Turns native strings, numbers and caught exceptions into JavaScript source text for the page.
 * Results go through the write_result overloads, and the quoted helpers wrap them into fresh
 * strings. Error texts come from current_exception_text, which rethrows the exception being
 * handled to pick its form. The what-text and category name then pass through escape_8bit, so
 * bytes that are not valid UTF-8 still come out as printable escapes.
 */
#include "bridge/script_text.hpp"

#include "common/utf.hpp"

#include <boost/system/system_error.hpp>

#include <cmath>
#include <exception>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace bridge {

namespace {

// Cuts boost's ": <message>" from the stored text. Example: message "No such file" and text
// "zip.open: No such file" give "zip.open". When the suffix is followed by " [" and more text, the
// text is cut where the suffix starts.
std::string what_of(const boost::system::system_error& e) {
  // The page wants the text the error was built with, without boost's ": <message>" suffix.
  std::string what = e.std::runtime_error::what();
  const std::string suffix = ": " + e.code().message();
  if (what.size() >= suffix.size() &&
      what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0) {
    what.resize(what.size() - suffix.size());
  } else if (auto pos = what.find(suffix + " ["); pos != std::string::npos) {
    what.resize(pos);
  }
  return what;
}

}  // namespace

void escape_utf16(std::string& out, std::u16string_view text) {
  utf::append_js_escaped(out, text);
}

void escape_utf8(std::string& out, std::string_view text) {
  utf::append_js_escaped(out, text);
}

void escape_8bit(std::string& out, std::string_view text) {
  // i moves forward by d.size each round, whether the sequence was valid or not.
  for (std::size_t i = 0; i < text.size();) {
    const utf::Decoded d = utf::decode_utf8(text, i);
    if (d.valid) {
      utf::append_js_escaped_char(out, d.code_point);
    } else {
      // Each byte of the malformed part reads as the character of the same value.
      for (std::size_t k = 0; k < d.size; ++k) {
        utf::append_js_unit_escape(out, static_cast<unsigned char>(text[i + k]));
      }
    }
    i += d.size;
  }
}

std::string quoted(std::string_view utf8) {
  std::string out;
  write_result(out, utf8);
  return out;
}

std::string quoted(std::u16string_view utf16) {
  std::string out;
  write_result(out, utf16);
  return out;
}

std::string system_error_text(std::string_view what, const boost::system::error_code& code) {
  std::string out = "'";
  escape_8bit(out, what);
  out += ':';
  escape_8bit(out, code.category().name());
  out += ':';
  out += std::to_string(code.value());
  out += '\'';
  return out;
}

std::string exception_text(std::string_view what) {
  std::string out = "\"";
  escape_8bit(out, what);
  out += '"';
  return out;
}

std::string bare_error_text(const boost::system::error_code& code) {
  return system_error_text("n/a", code);
}

// Call only while an exception is being handled. The bare throw rethrows it so that the catch
// clauses can sort it by type. system_error comes first because it is also a std::exception and
// would otherwise take the generic form.
std::string current_exception_text() {
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    return system_error_text(what_of(e), e.code());
  } catch (const std::exception& e) {
    return exception_text(e.what());
  } catch (...) {
    return "\"UNKNOWN_ERROR\"";
  }
}

// Non-finite values become the JavaScript identifiers, because the stream would print forms such
// as "nan" or "inf". The classic locale keeps "." as the decimal point, so 1234.5 gives "1234.5"
// whatever the process locale.
void write_result(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
  } else {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << value;
    out += s.str();
  }
}

}  // namespace bridge
