// The launcher's log file (debug.log in the data folder): one line per entry, each with a local
// timestamp and a level, written to the file and to standard error. The file is capped: when an
// entry would take it past the cap it becomes debug.log.1 (replacing the one before) and a new
// file starts, so the last full file is kept.
//
// Threads: every function here may be called from any thread; one lock orders the entries and
// the switch to a new file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace common {

enum class LogLevel { error, warning, info };

inline constexpr std::uintmax_t kLogCapBytes = 1024 * 1024;

// Opens (creates with mode 0600) the log file; entries before this go to standard error only.
// Returns false when the file cannot be opened. Opening again switches to the new file.
bool open_log(const std::filesystem::path& file, std::uintmax_t cap_bytes = kLogCapBytes);
// Closes the log file; later entries go to standard error only.
void close_log();

// One entry: "<YYYY-MM-DD HH:MM:SS.mmm> <level> <source>: <text>". In source and text, every
// character that common/utf.hpp hides in logs (line breaks and other controls, format characters
// such as bidirectional overrides and zero-width characters, U+2028 and U+2029) becomes a space
// and malformed UTF-8 becomes U+FFFD, so every entry is exactly one line that reads as written.
void log_entry(LogLevel level, std::string_view source, std::string_view text);

// The line log_entry writes for the given time stamp (exposed for the tests).
std::string format_log_line(std::string_view stamp, LogLevel level, std::string_view source,
                            std::string_view text);

}  // namespace common
