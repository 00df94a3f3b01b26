// Where the launcher's files live: its own folder, the game root and the deleteme folder that
// move-aside fills.
//
// Thread rules: every function may run on any thread at once; the game root and the deleteme
// folder each have their own guard. The setters are meant for start-up (and tests), before the
// values are used; a reader sees either the old or the new value whole.
#pragma once

#include <filesystem>

namespace common {

// The launcher executable's folder (from /proc/self/exe), fixed at first use.
const std::filesystem::path& executable_dir();

// The game root: what set_game_root gave (the launcher sets it at start from its rule, see
// common::choose_game_root), else the parent of the executable's folder.
std::filesystem::path game_root();
void set_game_root(const std::filesystem::path& root);

// Where move-aside puts busy files: executable_dir()/"deleteme" until set_deleteme_dir names
// another folder (tests do, before their first move-aside). Not created here.
std::filesystem::path deleteme_dir();
void set_deleteme_dir(const std::filesystem::path& dir);

}  // namespace common
