/*
 * Builds the command that restarts the launcher and starts it as a new process without waiting,
 * applies the GPU switch rule and picks the data folder; what compose_restart_command returns is
 * what start_process runs.
 */
#include "shell/process.hpp"

#include "common/spawn.hpp"

#include <cstdlib>
#include <system_error>

#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace shell {

RestartCommand compose_restart_command(int argc, const char* const* argv) {
  RestartCommand command;
  std::error_code ec;
  // /proc/self/exe names the running file; argv[0] is used only when that link cannot be read.
  command.executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec && argc > 0 && argv[0]) command.executable = argv[0];
  for (int i = 1; i < argc; ++i) command.arguments.emplace_back(argv[i] ? argv[i] : "");
  return command;
}

bool start_process(const RestartCommand& command) {
  if (command.executable.empty()) return false;
  std::vector<char*> argv;
  std::string program = command.executable.string();
  argv.push_back(program.data());
  // The argument vector needs mutable char pointers, so the arguments are copied, and program and
  // args must live until spawn_clean returns.
  std::vector<std::string> args = command.arguments;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The new launcher starts clean: no blocked signals, default handlers, nothing of ours open.
  pid_t pid = 0;
  const int rc = common::spawn_clean(pid, program.c_str(), argv.data(), environ);
  return rc == 0;
}

bool apply_gpu_rule(common::CommandLine& command_line) {
  // Example: "single-process" alone gives true with "disable-gpu" appended; an existing
  // "disable-gpu" is not added twice.
  if (command_line.has_switch("single-process") && !command_line.has_switch("disable-gpu"))
    command_line.append_switch("disable-gpu");
  return command_line.has_switch("disable-gpu");
}

fs::path data_dir(const fs::path& executable_dir) {
  std::error_code ec;
  fs::path local = executable_dir / "data";
  // The folder beside the executable is used when it exists and is writable, or can be made.
  if (::access(local.c_str(), W_OK | X_OK) == 0) return local;
  if (!fs::exists(local, ec) && ::access(executable_dir.c_str(), W_OK | X_OK) == 0 &&
      fs::create_directory(local, ec))
    return local;

  fs::path base;
  // XDG_DATA_HOME counts only when set, non-empty and absolute; otherwise HOME/.local/share is
  // used.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = fs::path(home) / ".local" / "share";
  else
    return local;  // nowhere better to go
  fs::path user = base / "launcher";
  fs::create_directories(user, ec);
  return user;
}

}  // namespace shell
