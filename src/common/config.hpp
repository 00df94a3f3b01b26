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

  // The process-wide command line, set once by main.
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

}  // namespace common
