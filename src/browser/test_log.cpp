/*
 * Writes test events to the file LAUNCHER_TEST_LOG names, one flushed line per event.
 */
#include "browser/test_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace browser {
namespace {

std::FILE* log_file() {
  // Opened once, on first use; an unset or empty variable leaves logging off for the whole run.
  // "a" appends and "e" sets close-on-exec.
  static std::FILE* file = [] {
    const char* path = std::getenv("LAUNCHER_TEST_LOG");
    return path && *path ? std::fopen(path, "ae") : nullptr;
  }();
  return file;
}

}  // namespace

bool test_log_enabled() {
  return log_file() != nullptr;
}

void test_log(std::string_view kind, std::string_view text) {
  std::FILE* file = log_file();
  if (!file) return;
  std::string line(kind);
  line += '\t';
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
}

}  // namespace browser
