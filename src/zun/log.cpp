#include "zun/log.hpp"

#include "zun/text.hpp"

#include <unistd.h>

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace zun {
namespace {

// Never destroyed: a bridge thread may still log while the host's static objects go away.
std::mutex& sink_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::function<void(const std::string&)>& sink() {
  static auto* s = new std::function<void(const std::string&)>;
  return *s;
}

}  // namespace

std::string loggable(std::string_view text) {
  // Only the head that can be shown is looked at; a NUL shows as "?" like any control character.
  std::string head(text.substr(0, kMaxLoggedText + 4));
  std::replace(head.begin(), head.end(), '\0', '\x01');
  const std::string valid = sanitize_utf8(head);
  std::string out;
  out.reserve(std::min(valid.size(), kMaxLoggedText));
  std::size_t i = 0;
  while (i < valid.size()) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (out.size() + length > kMaxLoggedText) break;
    if (lead < 0x20 || lead == 0x7F) {
      out += '?';
    } else if (lead == 0xC2 && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      out += '?';  // U+0080 to U+009F
    } else {
      out.append(valid, i, length);
    }
    i += length;
  }
  if (i < valid.size() || head.size() < text.size()) {
    out += "...(" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}

void log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Most messages fit the stack buffer; longer ones are formatted again at their size.
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string message;
  if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
    message.assign(small, static_cast<std::size_t>(n));
  } else if (n > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    message.assign(buffer.data(), static_cast<std::size_t>(n));
  }
  va_end(args);

  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }

  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(message);
    return;
  }
  const std::string line = "zun: " + message + "\n";
  // One write per line, so lines of concurrent writers never interleave.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
}

void set_log_sink(std::function<void(const std::string&)> s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace zun
