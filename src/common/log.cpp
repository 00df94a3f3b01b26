/*
 * Writes timestamped one-line entries to stderr and, once open_log succeeds, to a file opened for
 * appending. When the next line would take that file over its cap, the file is rotated to ".1".
 * All state sits in one function-local LogFile whose mutex serializes open, close and each entry,
 * so lines written here do not interleave.
 */
#include "common/log.hpp"

#include "common/utf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace common {
namespace {

// size counts the bytes in the current file. It is seeded from fstat on open, so a cap check needs
// no stat per line.
struct LogFile {
  std::mutex mutex;
  int fd = -1;
  std::filesystem::path path;
  std::uintmax_t cap = kLogCapBytes;
  std::uintmax_t size = 0;
};

LogFile& log_file() {
  static LogFile file;
  return file;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "error";
    case LogLevel::warning:
      return "warning";
    case LogLevel::info:
      return "info";
  }
  // Reached only for a value outside the enum.
  return "info";
}

void append_one_line(std::string& out, std::string_view text) {
  utf::append_for_log(out, text, ' ');
}

std::string now_stamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The remainder gives the sub-second part; for example, 5123 ms since the epoch gives 123.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  // The stamp uses 19 characters, leaving room in the 40 bytes for ".%03d".
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(millis));
  return text;
}

int open_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the log path is a symbolic link. The 0600 mode applies
  // only when the file is created, hence the fchmod in open_log.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write drops what was written and retries the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// With the lock held: the current file becomes ".1" and a fresh one starts.
void rotate(LogFile& log) {
  ::close(log.fd);
  std::filesystem::path old = log.path;
  old += ".1";
  std::error_code ec;
  // rename replaces any existing ".1", so only one older file is kept.
  std::filesystem::rename(log.path, old, ec);
  log.fd = open_file(log.path);
  log.size = 0;
}

}  // namespace

bool open_log(const std::filesystem::path& file, std::uintmax_t cap_bytes) {
  LogFile& log = log_file();
  std::lock_guard lock(log.mutex);
  // A second call closes the previous file, so open_log can switch path or cap.
  if (log.fd >= 0) ::close(log.fd);
  log.path = file;
  log.cap = cap_bytes;
  log.fd = open_file(file);
  if (log.fd < 0) return false;
  ::fchmod(log.fd, 0600);  // a file from an older launcher may have been readable by all
  struct stat st {};
  // Existing content counts toward the cap; if fstat fails, the count starts at 0.
  log.size = ::fstat(log.fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  return true;
}

void close_log() {
  LogFile& log = log_file();
  std::lock_guard lock(log.mutex);
  if (log.fd >= 0) ::close(log.fd);
  // From now on entries go only to stderr.
  log.fd = -1;
}

std::string format_log_line(std::string_view stamp, LogLevel level, std::string_view source,
                            std::string_view text) {
  std::string line(stamp);
  line += ' ';
  line += level_name(level);
  line += ' ';
  append_one_line(line, source);
  line += ": ";
  // Trailing line breaks are part of many messages, not of their content.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  append_one_line(line, text);
  line += '\n';
  return line;
}

void log_entry(LogLevel level, std::string_view source, std::string_view text) {
  const std::string line = format_log_line(now_stamp(), level, source, text);
  LogFile& log = log_file();
  std::lock_guard lock(log.mutex);
  // stderr gets every line, whatever the state of the file.
  write_all(STDERR_FILENO, line);
  if (log.fd < 0) return;
  if (log.size > 0 && log.size + line.size() > log.cap) rotate(log);
  // fd is checked again because rotate's reopen can fail. size grows only when the whole line was
  // written.
  if (log.fd >= 0 && write_all(log.fd, line)) log.size += line.size();
}

}  // namespace common
