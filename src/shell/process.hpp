// Process-level pieces of the entry: the restart command, the GPU rule and the data folder.
#pragma once

#include "common/config.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace shell {

// What a restart starts: the executable as found at start (so a launcher whose file was replaced
// by an update starts the new file) and the arguments exactly as this process received them.
struct RestartCommand {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // without the program name
};

// Composes the restart command from main's arguments and /proc/self/exe. Call it first thing in
// main.
RestartCommand compose_restart_command(int argc, const char* const* argv);

// Starts a new process running command (argument vector, no shell; the current environment and
// working directory; default signal dispositions; no descriptor inherited beyond 0-2). Does not
// wait for it. Returns false when it could not be started; the caller has nothing to report then.
bool start_process(const RestartCommand& command);

// The GPU rule: with "single-process" present, "disable-gpu" is added to the command line (so the
// page sees it like any switch). Returns true when the engine must not use the GPU ("disable-gpu"
// present afterwards): the caller sets the engine's hardware-acceleration policy to "never".
bool apply_gpu_rule(common::CommandLine& command_line);

// The data folder (engine cache, cookies, local storage): the executable's folder + "data" when
// that folder can be written; otherwise, for a system-wide install, "$XDG_DATA_HOME/launcher"
// (default ~/.local/share/launcher). Created when missing; returns the chosen folder even when
// creating it failed (the engine then reports its own errors).
std::filesystem::path data_dir(const std::filesystem::path& executable_dir);

}  // namespace shell
