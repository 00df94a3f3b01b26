/*
 * Parses INI files, the command line and the environment into the values that choose the game
 * root. ini_get scans an INI file line by line and returns the first matching key, cut to the
 * 1023-unit limit. CommandLine keeps the raw argv next to two derived lists, switches_
 * (lower-cased names, last value wins) and args_, and append_switch updates argv_ and switches_
 * together. choose_game_root asks, in order, the portable flag, the "game-root" switch, ini_get on
 * [game] root and user_data_home.
 */
#include "common/config.hpp"

#include "common/ascii.hpp"
#include "common/game_paths.hpp"
#include "common/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace common {
namespace {

// Counted in UTF-16 units, not bytes, so a value with multi-byte UTF-8 characters may keep more
// than 1023 bytes.
constexpr std::size_t kIniValueLimit = 1023;  // UTF-16 units, as the 1024-unit buffer allows

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Converts to UTF-16 only to measure. A value within the limit comes back byte for byte, and a
// longer one is converted back after truncation.
std::string cut_to_limit(std::string_view value) {
  std::u16string wide = utf8_to_utf16(value);
  if (wide.size() <= kIniValueLimit) return std::string(value);
  std::size_t n = kIniValueLimit;
  // If unit 1022 is a high surrogate, its pair would be split, so only 1022 units are kept.
  // Otherwise 1023 are kept.
  if (wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;  // never split a surrogate pair
  wide.resize(n);
  return utf16_to_utf8(wide);
}

}  // namespace

std::string ini_get(const std::filesystem::path& file, std::string_view section,
                    std::string_view key, std::string_view def) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string(def);
  std::string line;
  bool in_section = false;
  bool first_line = true;
  const std::string_view wanted_section = trim(section);
  const std::string_view wanted_key = trim(key);
  // in_section is set again at every header, so a key missing from the first [game] section is
  // still found in a later [game] section.
  while (std::getline(in, line)) {
    std::string_view view(line);
    // A UTF-8 byte-order mark is skipped only on the first line; anywhere else it stays part of
    // the text.
    if (first_line && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
    first_line = false;
    view = trim(view);
    if (view.empty() || view.front() == ';') continue;
    if (view.front() == '[') {
      const auto close = view.find(']');
      // A header with no ']' is ignored and leaves in_section as it was.
      if (close == std::string_view::npos) continue;
      in_section = iequals(trim(view.substr(1, close - 1)), wanted_section);
      continue;
    }
    if (!in_section) continue;
    const auto eq = view.find('=');
    if (eq == std::string_view::npos) continue;
    if (!iequals(trim(view.substr(0, eq)), wanted_key)) continue;
    std::string_view value = trim(view.substr(eq + 1));
    // Needs two characters, so a lone quote is kept. Mixed quotes such as "x' are kept as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return cut_to_limit(value);
  }
  return std::string(def);
}

std::filesystem::path launcher_ini_path() {
  return executable_dir() / "launcher.ini";
}

std::filesystem::path user_data_home() {
  namespace fs = std::filesystem;
  // A relative XDG_DATA_HOME is ignored and falls through to HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return xdg;
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".local" / "share";
  return {};
}

bool portable_copy(const std::filesystem::path& executable_dir) {
  return ::access(executable_dir.c_str(), W_OK | X_OK) == 0;
}

std::filesystem::path choose_game_root(const std::filesystem::path& executable_dir, bool portable,
                                       const CommandLine& command_line,
                                       const std::filesystem::path& ini_file) {
  namespace fs = std::filesystem;
  // A portable copy ignores both the switch and the ini file.
  if (portable) return executable_dir.parent_path();
  std::error_code ec;
  if (const std::string value = command_line.switch_value("game-root"); !value.empty())
    return fs::absolute(value, ec).lexically_normal();
  if (const std::string value = ini_get(ini_file, "game", "root"); !value.empty()) {
    fs::path root(value);
    // Example: ini /opt/l/launcher.ini with root=../game gives /opt/game after lexically_normal.
    if (root.is_relative()) root = ini_file.parent_path() / root;
    return root.lexically_normal();
  }
  const fs::path base = user_data_home();
  // Without any home the launcher's own parent stays the answer; writes there fail visibly.
  if (base.empty()) return executable_dir.parent_path();
  return base / "launcher" / "game";
}

CommandLine::CommandLine(int argc, const char* const* argv)
    : CommandLine(std::vector<std::string>(argv, argv + argc)) {}

CommandLine::CommandLine(std::vector<std::string> argv) : argv_(std::move(argv)) {
  bool switches_done = false;
  // Starts at 1 so the program name is neither a switch nor an argument.
  for (std::size_t i = 1; i < argv_.size(); ++i) {
    const std::string& arg = argv_[i];
    if (switches_done) {
      args_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      switches_done = true;
      continue;
    }
    std::string_view body;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      body = std::string_view(arg).substr(2);
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      body = std::string_view(arg).substr(1);
    } else {
      args_.push_back(arg);
      continue;
    }
    // Without '=', substr(0, npos) takes the whole body as the name and the value is empty.
    const auto eq = body.find('=');
    Switch sw{lower(body.substr(0, eq)),
              eq == std::string_view::npos ? std::string() : std::string(body.substr(eq + 1))};
    // A repeated switch takes its last value, as the engine's parser does.
    auto same = std::find_if(switches_.begin(), switches_.end(),
                             [&](const Switch& s) { return s.name == sw.name; });
    if (same != switches_.end()) {
      same->value = std::move(sw.value);
    } else {
      switches_.push_back(std::move(sw));
    }
  }
}

bool CommandLine::has_switch(std::string_view name) const {
  const std::string wanted = lower(name);
  return std::any_of(switches_.begin(), switches_.end(),
                     [&](const Switch& s) { return s.name == wanted; });
}

std::string CommandLine::switch_value(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& s : switches_) {
    if (s.name == wanted) return s.value;
  }
  return {};
}

void CommandLine::append_switch(std::string_view name, std::string_view value) {
  std::string text = "--";
  text += name;
  if (!value.empty()) {
    text += '=';
    text += value;
  }
  // Switches stand before the first argument and before a "--".
  std::size_t at = argv_.empty() ? 0 : 1;
  while (at < argv_.size()) {
    const std::string& arg = argv_[at];
    const bool is_switch = arg != "--" && arg.size() > 1 && arg[0] == '-';
    if (!is_switch) break;
    ++at;
  }
  argv_.insert(argv_.begin() + static_cast<std::ptrdiff_t>(at), text);
  // switches_ is updated alongside argv_ so has_switch and switch_value see the new switch; args_
  // does not change.
  const std::string lname = lower(name);
  auto same = std::find_if(switches_.begin(), switches_.end(),
                           [&](const Switch& s) { return s.name == lname; });
  if (same != switches_.end()) {
    same->value = std::string(value);
  } else {
    switches_.push_back({lname, std::string(value)});
  }
}

CommandLine& CommandLine::global() {
  // Initialised on the first call and empty until main fills it.
  static CommandLine line;
  return line;
}

}  // namespace common
