#include "zun/log.hpp"

#include "common/utf.hpp"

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
  // Every step adds at least one byte to out, so at most kMaxLoggedText + 1 steps are taken.
  std::string out;
  std::string piece;
  std::size_t i = 0;
  while (i < text.size()) {
    const utf::Decoded d = utf::decode_utf8(text, i);
    piece.clear();
    utf::append_for_log(piece, text, i, d, '?');
    if (out.size() + piece.size() > kMaxLoggedText) break;
    out += piece;
    i += d.size;
  }
  if (i < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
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
