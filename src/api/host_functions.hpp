// The work behind some of the host's own page functions: running the game client, the
// command-line accessors and launcher.ini values. (The download is download.hpp, the machine
// identity fingerprint.hpp, the page module browser_api_functions.hpp.)
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace api {

// "run_client": starts the program at the page path file_path under root, with the resolved
// path as its only argument (argv[0]), root as its working directory, the launcher's
// environment, default signal handling and no descriptors but 0, 1 and 2; no shell is
// involved. The child is reaped when it ends. Returns its process id, or -1 when the path is
// refused or the start fails (the page is told nothing either way).
pid_t run_client(const std::filesystem::path& root, const std::string& file_path);

// "cli.getNamedArgValue", "cli.hasNamedArg", "cli.getArguments" over the process-wide command
// line (common::CommandLine::global()).
std::string cli_get_named_arg_value(const std::string& name);
bool cli_has_named_arg(const std::string& name);
std::vector<std::string> cli_get_arguments();

// "ini.get": the value of key in section app of launcher.ini beside the executable; "" when the
// file, the section or the key is missing. Reads the file: run it on the background thread.
std::string ini_get(const std::string& app, const std::string& key);

}  // namespace api
