#include "bridge/script_text.hpp"

#include "common/text.hpp"

#include <boost/system/system_error.hpp>

#include <cmath>
#include <exception>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace bridge {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_u(std::string& out, char32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Appends one code point with the escaping rules.
void append_escaped(std::string& out, char32_t cp) {
  if (cp < 0x20 || cp == 0x2028 || cp == 0x2029) {
    append_u(out, cp);
  } else if (cp == '"' || cp == '\'' || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
  } else {
    common::append_utf8(out, cp);
  }
}

// Length of the well-formed UTF-8 sequence at text[i] (its code point in cp), or 0.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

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
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      common::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_u(out, u);  // a lone surrogate keeps its value in the script
    } else {
      append_escaped(out, u);
    }
  }
}

void escape_utf8(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      common::append_utf8(out, 0xFFFD);
      ++i;
    } else {
      append_escaped(out, cp);
      i += n;
    }
  }
}

void escape_8bit(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      append_u(out, static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      append_escaped(out, cp);
      i += n;
    }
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
