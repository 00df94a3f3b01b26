/*
 * Holds the launcher's three locations. executable_dir is computed once by a function-local
 * static. The game root and the deleteme folder are overridable globals, each under its own mutex,
 * and each falls back to a derived default while empty.
 */
#include "common/game_paths.hpp"

#include <mutex>
#include <system_error>

namespace common {
namespace fs = std::filesystem;

namespace {

std::mutex g_game_root_mutex;
fs::path g_game_root;  // empty: the parent of the executable's folder

std::mutex g_deleteme_mutex;
fs::path g_deleteme_dir;  // empty until first use or set_deleteme_dir

}  // namespace

const fs::path& executable_dir() {
  static const fs::path dir = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // If /proc/self/exe cannot be read, the current folder plus "launcher" is used, so parent_path
    // below yields the current folder.
    if (ec) exe = fs::current_path(ec) / "launcher";
    return exe.parent_path();
  }();
  return dir;
}

fs::path game_root() {
  std::lock_guard<std::mutex> lock(g_game_root_mutex);
  // The default is derived on each call rather than stored, so a later set_game_root still takes
  // effect.
  return g_game_root.empty() ? executable_dir().parent_path() : g_game_root;
}

void set_game_root(const fs::path& root) {
  std::lock_guard<std::mutex> lock(g_game_root_mutex);
  g_game_root = root;
}

fs::path deleteme_dir() {
  std::lock_guard<std::mutex> lock(g_deleteme_mutex);
  // The default is stored on first use. Setting an empty path brings it back on the next call.
  if (g_deleteme_dir.empty()) g_deleteme_dir = executable_dir() / "deleteme";
  return g_deleteme_dir;
}

void set_deleteme_dir(const fs::path& dir) {
  std::lock_guard<std::mutex> lock(g_deleteme_mutex);
  g_deleteme_dir = dir;
}

}  // namespace common
