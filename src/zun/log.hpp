// The bridge library's diagnostic log: one line per message on stderr, prefixed "zun: ".
//
// Thread-safe. Texts are UTF-8; line ends inside a message are written as spaces so that every
// message stays one line.
#pragma once

#include <functional>
#include <string>

namespace zun {

// printf-style message (no trailing newline needed).
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the sink for tests: every finished message (without prefix and line end) is handed
// to `sink` instead of stderr. An empty function restores stderr.
void set_log_sink(std::function<void(const std::string&)> sink);

}  // namespace zun
