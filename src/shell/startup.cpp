/*
 * Settles the launcher's state before any window opens: it answers --help and --version, picks and
 * creates the game root, narrows the data folder's permissions, hands ini settings to the bridge
 * library through environment variables, and routes GLib's warnings and errors into the log file.
 * The functions share no state of their own except start_log's one-time guard. What they leave
 * behind is process-wide: environment variables, common's game root and deleteme folder, and the
 * GLib log writer.
 */
#include "shell/startup.hpp"

#include "common/game_paths.hpp"
#include "common/log.hpp"

#include <glib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace shell {

std::string help_text() {
  return "Usage: launcher [SWITCH]...\n"
         "Downloads, updates and starts the game through the vendor's page.\n"
         "\n"
         "Switches:\n"
         "  --url=URL          start on URL instead of [url] start\n"
         "  --game-root=DIR    the game folder of a system install (see below)\n"
         "  --enable-menu      the page's context menu with the web inspector\n"
         "  --disable-gpu      no hardware acceleration\n"
         "  --single-process   implies --disable-gpu\n"
         "  --no-torrents      no BitTorrent downloads\n"
         "  --help             this text\n"
         "  --version          the version\n"
         "Other switches stay on the command line for the page to read.\n"
         "\n"
         "launcher.ini, beside the executable:\n"
         "  [url] start        the start page (default launcher://test.html)\n"
         "  [security] origins further origins whose pages get the launcher object\n"
         "  [game] root        the game folder of a system install\n"
         "  [trust] keys       vendor public keys (minisign's base64 lines, separated by\n"
         "                     spaces or commas): patch archives and .torrent files must\n"
         "                     then be signed by one of them (see below)\n"
         "  [voice] client     the voice program the game's rooms use: auto (default),\n"
         "                     mumble, teamspeak3, tool or none\n"
         "  [voice] server     its server, host[:port] (default voice.game.local)\n"
         "  [voice] lobby      the Mumble channel a leave moves to (default the root)\n"
         "  [voice] teamspeak_apikey  the TeamSpeak 3 ClientQuery key a leave needs\n"
         "The page may read further keys of its own.\n"
         "\n"
         "The game folder: the parent of the launcher's folder when the user can write that\n"
         "folder (a portable copy); otherwise --game-root, else [game] root, else\n"
         "$XDG_DATA_HOME/launcher/game (~/.local/share/launcher/game), made at first start.\n"
         "Cookies, storage and debug.log are kept in the data folder (the launcher's data/\n"
         "when writable, else $XDG_DATA_HOME/launcher), caches in $XDG_CACHE_HOME/launcher.\n"
         "\n"
         "Signed content: with [trust] keys (or keys built into this launcher) patch.open\n"
         "accepts only archives signed by a listed key (mkpatch --sign) whose sequence is not\n"
         "older than the newest applied (kept in the data folder's signed-sequences), and each\n"
         "item is written only when its SHA-256 matches the signed one; torrent.add_url and\n"
         "add_file need a .minisig beside the .torrent (minisign -Sm). Refusals reach the page\n"
         "as sign.missing, sign.format, sign.key, sign.signature, sign.sequence, sign.hash,\n"
         "sign.old_hash. Without keys nothing changes.\n";
}

std::string version_text() {
  return std::string("launcher ") + LAUNCHER_VERSION + "\n";
}

// Help is checked first, so a command line with both --help and --version prints only the help
// text; either way the exit code is 0.
std::optional<int> handle_info_switches(const common::CommandLine& command_line,
                                        std::ostream& out) {
  if (command_line.has_switch("help") || command_line.has_switch("h")) {
    out << help_text();
    return 0;
  }
  if (command_line.has_switch("version") || command_line.has_switch("v")) {
    out << version_text();
    return 0;
  }
  return std::nullopt;
}

// Errors from create_directories are ignored and the result comes from chmod alone: an existing
// folder with mode 0755 is narrowed to 0700 and gives true, while a folder that could not be made
// fails the chmod and gives false.
bool make_private_dir(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  return ::chmod(folder.c_str(), 0700) == 0;
}

void make_data_private(const fs::path& data_dir, const fs::path& game_root) {
  make_private_dir(data_dir);
  const fs::path cookies = data_dir / "cookies.sqlite";
  // O_NOFOLLOW makes the open fail on a symbolic link named cookies.sqlite rather than create a
  // file at its target; without O_TRUNC an existing file keeps its contents, and the mode 0600
  // applies only to a file made here.
  if (int fd = ::open(cookies.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0)
    ::close(fd);
  std::error_code ec;
  // An error from the iterator, its increment or a status ends the walk, and the remaining files
  // keep their modes.
  for (fs::recursive_directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // symlink_status describes a link itself, so links count as neither folders nor regular files
    // and are passed over, never followed.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    std::error_code same_ec;
    // equivalent compares file identity, so the game root is matched even when reached through
    // another spelling of its path; when either path cannot be checked it gives false and the
    // folder is walked.
    if (fs::is_directory(status) && fs::equivalent(it->path(), game_root, same_ec)) {
      it.disable_recursion_pending();
      continue;
    }
    // Only files with some group or other bit change: 0644 becomes 0600, while 0700 is left as it
    // is.
    if (fs::is_regular_file(status) &&
        (status.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
      ::chmod(it->path().c_str(), 0600);
  }
}

fs::path cache_dir() {
  return fs::path(g_get_user_cache_dir()) / "launcher";
}

fs::path set_up_game_root(const fs::path& executable_dir, const common::CommandLine& command_line) {
  const bool portable = common::portable_copy(executable_dir);
  const fs::path root = common::choose_game_root(executable_dir, portable, command_line,
                                                 executable_dir / "launcher.ini");
  std::error_code ec;
  fs::create_directories(root, ec);
  // A failed creation is only logged; the root is still registered and returned.
  if (ec)
    common::log_entry(common::LogLevel::error, "launcher",
                      "cannot make the game folder " + root.string() + ": " + ec.message());
  common::set_game_root(root);
  if (!portable) common::set_deleteme_dir(root / "deleteme");
  ::setenv("LAUNCHER_GAME_ROOT", root.c_str(), 1);
  return root;
}

void hand_voice_settings(const fs::path& ini_file) {
  static constexpr const char* kKeys[][2] = {
      {"client", "LAUNCHER_VOICE_CLIENT"},
      {"server", "LAUNCHER_VOICE_SERVER"},
      {"lobby", "LAUNCHER_VOICE_LOBBY"},
      {"teamspeak_apikey", "LAUNCHER_VOICE_TEAMSPEAK_APIKEY"}};
  // Each pair maps a [voice] key to its variable: lobby = Games gives LAUNCHER_VOICE_LOBBY=Games,
  // replacing any inherited value.
  for (const auto& [key, variable] : kKeys) {
    const std::string value = common::ini_get(ini_file, "voice", key);
    if (!value.empty()) ::setenv(variable, value.c_str(), 1);
  }
}

namespace {

common::LogLevel level_of(GLogLevelFlags level) {
  // Flags are tested as a mask, so a fatal critical (G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL)
  // still maps to error.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return common::LogLevel::error;
  if (level & G_LOG_LEVEL_WARNING) return common::LogLevel::warning;
  return common::LogLevel::info;
}

// Warnings and errors become log entries (to the file and standard error); the rest goes where
// GLib sends it by default (debug messages only when G_MESSAGES_DEBUG asks).
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)))
    return g_log_writer_default(level, fields, count, nullptr);
  // Without a GLIB_DOMAIN field the entry is filed under launcher; without a MESSAGE field it is
  // logged with an empty message.
  std::string_view domain = "launcher";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length != -1) continue;  // binary fields are not text
    const char* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    if (key == "GLIB_DOMAIN") domain = value;
    if (key == "MESSAGE") message = value;
  }
  common::log_entry(level_of(level), domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void start_log(const fs::path& data_dir) {
  // Only the first call counts, since GLib takes a writer function once per process; a later call
  // with another data_dir neither reopens the log nor moves it.
  static bool installed = false;
  if (installed) return;
  installed = true;
  common::open_log(data_dir / "debug.log");
  g_log_set_writer_func(write_log, nullptr, nullptr);
}

}  // namespace shell
