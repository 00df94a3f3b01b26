/*
 * Checks the logging module: format_log_line turns one entry into a single line of stamp, level,
 * source and text, and open_log, log_entry and close_log append such lines to a file. The file is
 * created with mode 0600, or set to 0600 if it already exists, and its old content is kept. An
 * optional size cap rotates the file to a ".1" sibling and keeps only that one older file. Each
 * file test opens the log before writing and closes it before reading the file back.
 */
#include "common/log.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <vector>

namespace {

using common::LogLevel;
using testing_support::read_text;
using testing_support::TempDir;

// A trailing newline yields no empty last element, so a file of N complete entries gives exactly N
// lines, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns 0 when stat fails, so a missing file fails the 0600 checks instead of passing them.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(LogTest, EveryEntryIsOneLine) {
  struct Case {
    LogLevel level;
    std::string source;
    std::string text;
    std::string expected;
  };
  // Newlines, carriage returns and tabs inside the source or text become one space each, and
  // trailing line breaks are dropped. An empty text still keeps the ": " separator. A byte that is
  // not UTF-8 comes out as the replacement character.
  const Case cases[] = {
      {LogLevel::error, "launcher", "cannot open x", "T error launcher: cannot open x\n"},
      {LogLevel::warning, "GLib-GIO", "two\nlines\n", "T warning GLib-GIO: two lines\n"},
      {LogLevel::info, "a\rb", "tab\there\r\n\n", "T info a b: tab here\n"},
      {LogLevel::warning, "launcher", "", "T warning launcher: \n"},
      {LogLevel::info, "page", "evil\xE2\x80\xAEgpj.exe\xE2\x80\xA8next",
       "T info page: evil gpj.exe next\n"},
      {LogLevel::info, "x\xE2\x81\xA6",
       "\xEF\xBB\xBF"
       "a\xE2\x80\x8B\xC2\x85"
       "b\xFF",
       "T info x :  a  b\xEF\xBF\xBD\n"},
  };
  // The stamp argument is copied verbatim to the front of the line, so a fixed "T" makes every
  // expected line exact.
  for (const Case& c : cases)
    EXPECT_EQ(common::format_log_line("T", c.level, c.source, c.text), c.expected) << c.text;
}

TEST(LogTest, FileGetsStampedLinesWithPrivateMode) {
  TempDir dir;
  const auto file = dir / "debug.log";
  ASSERT_TRUE(common::open_log(file));
  common::log_entry(LogLevel::warning, "launcher", "first\nentry");
  common::log_entry(LogLevel::error, "launcher", "second");
  common::close_log();
  // Only two lines may be in the file afterwards, which proves nothing written after close_log
  // reaches it.
  common::log_entry(LogLevel::error, "launcher", "after close: stderr only");

  const auto lines = lines_of(read_text(file));
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (warning|error) launcher: .*)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  EXPECT_NE(lines[0].find("first entry"), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(LogTest, OpeningTightensAnOldFilesMode) {
  TempDir dir;
  const auto file = dir / "debug.log";
  testing_support::write_text(file, "old\n");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(common::open_log(file));
  common::close_log();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_text(file), "old\n");
}

TEST(LogTest, CapRotatesKeepingTheLastFile) {
  TempDir dir;
  const auto file = dir / "debug.log";
  const auto old = dir / "debug.log.1";
  // The stamp has the length of the real format, and every text written below is 10 characters
  // like "0123456789", so each entry is exactly line_size bytes and the cap holds three entries.
  const std::size_t line_size =
      common::format_log_line("2000-01-01 00:00:00.000", LogLevel::info, "s", "0123456789").size();
  const std::uintmax_t cap = line_size * 3;
  ASSERT_TRUE(common::open_log(file, cap));
  for (int i = 0; i < 10; ++i)
    common::log_entry(LogLevel::info, "s",
                      "entry-" + std::string(1, static_cast<char>('0' + i)) + "xxx");
  common::close_log();

  // 10 entries, 3 per file: the current file holds the 10th, the kept one the 7th to 9th; the
  // earlier ones are gone.
  const auto current = lines_of(read_text(file));
  const auto kept = lines_of(read_text(old));
  ASSERT_EQ(current.size(), 1u);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_NE(current[0].find("entry-9"), std::string::npos);
  EXPECT_NE(kept[0].find("entry-6"), std::string::npos);
  EXPECT_NE(kept[2].find("entry-8"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "debug.log.2"));
  // The file reaches the cap exactly at three entries, so rotation happens before a write that
  // would pass the cap, not after it. Entry 3 rotates, then entries 6 and 9 do.
  EXPECT_LE(std::filesystem::file_size(file), cap);
  EXPECT_LE(std::filesystem::file_size(old), cap);
  EXPECT_EQ(mode_of(file), 0600u);

  // A reopened file counts what it already holds towards the cap.
  ASSERT_TRUE(common::open_log(file, cap));
  // The reopened file already holds entry-9, so two writes fill it to three lines and the third
  // write rotates it. That leaves one line in the current file and entry-9 in the ".1" file.
  for (int i = 0; i < 3; ++i) common::log_entry(LogLevel::info, "s", "again-xxxx");
  common::close_log();
  EXPECT_EQ(lines_of(read_text(file)).size(), 1u);
  EXPECT_NE(read_text(old).find("entry-9"), std::string::npos);
}

}  // namespace
