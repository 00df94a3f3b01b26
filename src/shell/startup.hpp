// What the launcher settles before it opens a window: the informational switches, the game root,
// the private data and cache folders and the log.
#pragma once

#include "common/config.hpp"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace shell {

// The text of --help: the switches and the launcher.ini keys the launcher reads.
std::string help_text();
// The text of --version.
std::string version_text();

// --help and --version (also -h, -v): prints the text to out and returns the exit code; nothing
// for any other command line. Needs neither a display nor a session.
std::optional<int> handle_info_switches(const common::CommandLine& command_line, std::ostream& out);

// Makes folder (and what is missing above it) and gives it mode 0700. False when it cannot.
bool make_private_dir(const std::filesystem::path& folder);

// The engine's cookie and storage files in data_dir readable by their owner only: data_dir gets
// mode 0700, cookies.sqlite is created 0600 when missing, and every regular file below data_dir
// that others could read gets 0600 (files an older launcher or the engine made with 0644).
// Symbolic links and the folder game_root (the per-user game root lies in the data folder) are
// left alone.
void make_data_private(const std::filesystem::path& data_dir,
                       const std::filesystem::path& game_root);

// $XDG_CACHE_HOME/launcher (~/.cache/launcher): the engine's caches.
std::filesystem::path cache_dir();

// The game root of this run (see common::choose_game_root), created when missing. Also sets
// common::game_root(), the move-aside folder of a system install (the game root's deleteme/, on
// the game's file system) and LAUNCHER_GAME_ROOT, through which the bridge library learns it.
std::filesystem::path set_up_game_root(const std::filesystem::path& executable_dir,
                                       const common::CommandLine& command_line);

// Hands [voice] client, server, lobby and teamspeak_apikey of the ini file to the bridge library
// as LAUNCHER_VOICE_CLIENT, _SERVER, _LOBBY and _TEAMSPEAK_APIKEY (a key missing or empty in the
// file leaves its variable as the environment has it). Call before any thread starts.
void hand_voice_settings(const std::filesystem::path& ini_file);

// Opens data_dir/debug.log and sends GLib's warnings and errors (GTK, WebKit, ours) to it.
void start_log(const std::filesystem::path& data_dir);

}  // namespace shell
