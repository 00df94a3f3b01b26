// The bridge library's diagnostic log: one line per message on stderr, prefixed "zun: ".
//
// Thread-safe. Texts are UTF-8; line ends inside a message are written as spaces so that every
// message stays one line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zun {

// printf-style message (no trailing newline needed).
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Longest outside text a log line carries, in UTF-8 bytes.
inline constexpr std::size_t kMaxLoggedText = 512;

// An outside text (from the page, a server or the game) as a log line may carry it: valid UTF-8
// (malformed input as U+FFFD), every character that common/utf.hpp hides in logs (controls, NUL
// included; format characters such as bidirectional overrides and zero-width characters; U+2028
// and U+2029) as "?", and at most kMaxLoggedText bytes, cut at a character boundary and marked
// with "...(N bytes)" giving the whole length. Every log line that holds such
// a text takes it through here.
std::string loggable(std::string_view text);

// Replaces the sink for tests: every finished message (without prefix and line end) is handed
// to `sink` instead of stderr. An empty function restores stderr.
void set_log_sink(std::function<void(const std::string&)> sink);

}  // namespace zun
