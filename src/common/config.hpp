// Configuration: launcher.ini (read with GetPrivateProfileString's rules) and the command line
// in the engine's switch syntax.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Reads key in section of an INI file. Section and key names match without regard to case, the
// first match wins, the value is trimmed, one pair of surrounding quotes ('…' or "…") is removed
// and the result is cut to 1023 characters. A missing file, section or key gives def; a key
// present with an empty value gives "".
std::string ini_get(const std::filesystem::path& file, std::string_view section,
                    std::string_view key, std::string_view def = {});

// executable_dir()/"launcher.ini".
std::filesystem::path launcher_ini_path();

// The command line as Chromium parses it: "--name" and "--name=value" (also "-name"), "--" ends
// the switches; switch names match without regard to case. Everything else is an argument.
class CommandLine {
 public:
  CommandLine() = default;
  explicit CommandLine(std::vector<std::string> argv);
  CommandLine(int argc, const char* const* argv);

  bool has_switch(std::string_view name) const;
  // The switch's value; "" when absent or given without a value.
  std::string switch_value(std::string_view name) const;
  // Every element, the program first (GetArgv).
  const std::vector<std::string>& argv() const { return argv_; }
  // The elements that are not switches, the program excluded.
  const std::vector<std::string>& arguments() const { return args_; }
  // Adds "--name" (or "--name=value") at the end of the switches.
  void append_switch(std::string_view name, std::string_view value = {});

  // The process-wide command line. Set once by main before any other thread starts; read-only
  // after that, so any thread may read it (the background thread does).
  static CommandLine& global();

 private:
  struct Switch {
    std::string name;  // lower case
    std::string value;
  };
  std::vector<std::string> argv_;
  std::vector<Switch> switches_;
  std::vector<std::string> args_;
};

// Where the game lives (page paths, patches, torrents, run_client and the bridge library all use
// this one folder).
//   - A portable copy, whose launcher folder the user can write: the parent of that folder.
//   - Otherwise (a system install): the --game-root switch, else [game] root in the ini file,
//     else $XDG_DATA_HOME/launcher/game (~/.local/share/launcher/game).
// A relative switch value is taken from the current folder, a relative ini value from the ini
// file's folder. Nothing on disk is created or changed.
// portable: whether the launcher's folder is writable (portable_copy).
std::filesystem::path choose_game_root(const std::filesystem::path& executable_dir, bool portable,
                                       const CommandLine& command_line,
                                       const std::filesystem::path& ini_file);

// Whether this user may write the launcher's folder, i.e. runs a portable copy.
bool portable_copy(const std::filesystem::path& executable_dir);

// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share; empty when neither.
std::filesystem::path user_data_home();

}  // namespace common
