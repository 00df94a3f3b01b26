/*
 * Tests the launcher shell's startup steps: answering --help and --version before anything else,
 * the help text, tightening permissions on the private data folder, choosing the game root, and
 * passing [voice] ini settings on through the environment. Each test builds its input under a
 * TempDir and calls one shell function. It then checks the result through the file system, the
 * common game path getters or environment variables. Tests that change process-wide state reset it
 * before they end, so later tests in the same process start clean.
 */
#include "shell/startup.hpp"

#include "common/game_paths.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Uses lstat, so a symlink reports its own mode and not its target's. Masking with 07777 keeps the
// permission and setuid/setgid/sticky bits: a regular file with st_mode 0100644 gives 0644. A
// missing path gives 0, so it fails any mode check instead of throwing.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The cases show that switch matching ignores case ("--HELP") and finds a switch after another
// argument, while "--" ends switch parsing. For unanswered cases `contains` is empty, and find("")
// always succeeds, so only the answered cases test the output.
TEST(InfoSwitches, HelpAndVersionAnswerOthersDoNot) {
  struct Case {
    std::vector<std::string> argv;
    bool answered;
    std::string contains;
  };
  const Case cases[] = {
      {{"launcher", "--help"}, true, "Usage: launcher"},
      {{"launcher", "-h"}, true, "Usage: launcher"},
      {{"launcher", "--url=x", "--HELP"}, true, "Usage: launcher"},
      {{"launcher", "--version"}, true, "launcher " LAUNCHER_VERSION_FOR_TEST "\n"},
      {{"launcher", "-v"}, true, "launcher " LAUNCHER_VERSION_FOR_TEST "\n"},
      {{"launcher"}, false, ""},
      {{"launcher", "help"}, false, ""},  // an argument, not a switch
      {{"launcher", "--", "--help"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    std::ostringstream out;
    // An empty optional means startup goes on; a value is the exit code to return at once.
    const auto code = shell::handle_info_switches(common::CommandLine(c.argv), out);
    EXPECT_EQ(code.has_value(), c.answered);
    if (code) {
      EXPECT_EQ(*code, 0);
    }
    EXPECT_NE(out.str().find(c.contains), std::string::npos) << out.str();
  }
}

// Each name is only searched for as a substring of the help text, so a switch or ini key added to
// the launcher must also be added both to help_text and to this list.
TEST(InfoSwitches, HelpNamesEverySwitchAndIniKeyTheLauncherReads) {
  const std::string help = shell::help_text();
  for (const char* name :
       {"--url=", "--game-root=", "--enable-menu", "--disable-gpu", "--single-process",
        "--no-torrents", "--help", "--version", "[url] start", "[security] origins", "[game] root",
        "[trust] keys", "[voice] client", "[voice] server", "[voice] lobby",
        "[voice] teamspeak_apikey", "$XDG_DATA_HOME/launcher/game", "$XDG_CACHE_HOME"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
}

// Before the call the folder is 0755, a storage file 0644, a symlink points outside the folder and
// a 0755 game binary sits under the game root inside the data folder.
TEST(PrivateData, FolderIs0700AndCookieAndStorageFiles0600) {
  TempDir dir;
  const fs::path data = dir.path() / "share" / "launcher";
  fs::create_directories(data / "localstorage");
  ::chmod(data.c_str(), 0755);
  std::ofstream(data / "localstorage" / "https_example.test_0.localstorage") << "x";
  ::chmod((data / "localstorage" / "https_example.test_0.localstorage").c_str(), 0644);
  std::ofstream(dir.path() / "elsewhere") << "y";
  ::chmod((dir.path() / "elsewhere").c_str(), 0644);
  fs::create_symlink(dir.path() / "elsewhere", data / "link");
  // The per-user game root lies in the data folder: its files keep their modes.
  fs::create_directories(data / "game" / "bin");
  std::ofstream(data / "game" / "bin" / "game") << "z";
  ::chmod((data / "game" / "bin" / "game").c_str(), 0755);

  shell::make_data_private(data, data / "game");
  EXPECT_EQ(mode_of(data), 0700u);
  // cookies.sqlite did not exist before the call, so make_data_private creates it with mode 0600.
  EXPECT_EQ(mode_of(data / "cookies.sqlite"), 0600u);
  EXPECT_EQ(mode_of(data / "localstorage" / "https_example.test_0.localstorage"), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "elsewhere"), 0644u);  // a link's target is not ours to change
  EXPECT_EQ(mode_of(data / "game" / "bin" / "game"), 0755u);

  // A cookie file that exists keeps its content.
  std::ofstream(data / "cookies.sqlite") << "SQLite";
  shell::make_data_private(data, data / "game");
  // A second call on the existing cookie file must not truncate it; the word written above is read
  // back.
  std::ifstream in(data / "cookies.sqlite");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "SQLite");

  const fs::path cache = dir.path() / "cache" / "launcher";
  // Neither the cache folder nor its parent exists here, so success shows that the missing chain
  // is created and ends at 0700.
  EXPECT_TRUE(shell::make_private_dir(cache));
  EXPECT_EQ(mode_of(cache), 0700u);
}

// When the launcher folder's parent cannot be used, the root comes from --game-root= or else from
// $XDG_DATA_HOME/launcher/game. In each case the folder is created and published through
// common::game_root, deleteme_dir and LAUNCHER_GAME_ROOT.
TEST(GameRootSetUp, SystemInstallGetsAUserFolderThatEveryoneUses) {
  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "xdg").c_str());
  // A launcher folder that cannot be written (missing here, so that this also holds as root).
  const fs::path system_bin = dir.path() / "missing" / "bin";
  const fs::path root = shell::set_up_game_root(system_bin, common::CommandLine({"launcher"}));
  EXPECT_EQ(root, dir.path() / "xdg" / "launcher" / "game");
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(common::game_root(), root);
  EXPECT_EQ(common::deleteme_dir(), root / "deleteme");
  ASSERT_NE(std::getenv("LAUNCHER_GAME_ROOT"), nullptr);
  EXPECT_EQ(fs::path(std::getenv("LAUNCHER_GAME_ROOT")), root);

  const fs::path chosen = dir.path() / "chosen" / "game";
  EXPECT_EQ(shell::set_up_game_root(
                system_bin, common::CommandLine({"launcher", "--game-root=" + chosen.string()})),
            chosen);
  EXPECT_TRUE(fs::is_directory(chosen));

  // A portable copy: the parent of the launcher's folder, as before.
  const fs::path bin = dir.path() / "portable" / "bin";
  fs::create_directories(bin);
  // The bin folder exists here, so its parent wins and --game-root=/x is ignored.
  EXPECT_EQ(shell::set_up_game_root(bin, common::CommandLine({"launcher", "--game-root=/x"})),
            dir.path() / "portable");
  EXPECT_EQ(common::game_root(), dir.path() / "portable");

  // The root, the deleteme folder and LAUNCHER_GAME_ROOT are process-wide and are not restored by
  // ScopedEnv, so they are cleared by hand.
  common::set_game_root({});
  common::set_deleteme_dir({});
  ::unsetenv("LAUNCHER_GAME_ROOT");
}

// [voice] reaches the bridge library through the environment; a key the file lacks leaves the
// variable as it was.
TEST(VoiceSettings, HandedToTheBridgeLibraryInTheEnvironment) {
  TempDir dir;
  // "[Voice]" and "SERVER" differ in case from the expected names, and the server value is quoted.
  // The expectations below therefore show that section and key matching ignore case and that
  // surrounding quotes are dropped. The lobby key under [other] must not be read.
  std::ofstream(dir / "launcher.ini") << "[Voice]\nclient = mumble\nSERVER=\"127.0.0.1:64738\"\n"
                                         "teamspeak_apikey=AB-12\n[other]\nlobby=not this\n";
  ::setenv("LAUNCHER_VOICE_LOBBY", "from the environment", 1);
  // Each key becomes LAUNCHER_VOICE_ followed by the key in upper case, e.g. teamspeak_apikey to
  // LAUNCHER_VOICE_TEAMSPEAK_APIKEY.
  shell::hand_voice_settings(dir / "launcher.ini");
  const auto value = [](const char* name) {
    const char* v = std::getenv(name);
    // "(unset)" tells a missing variable apart from an empty one.
    return std::string(v ? v : "(unset)");
  };
  EXPECT_EQ(value("LAUNCHER_VOICE_CLIENT"), "mumble");
  EXPECT_EQ(value("LAUNCHER_VOICE_SERVER"), "127.0.0.1:64738");
  EXPECT_EQ(value("LAUNCHER_VOICE_TEAMSPEAK_APIKEY"), "AB-12");
  EXPECT_EQ(value("LAUNCHER_VOICE_LOBBY"), "from the environment");
  // setenv changes the whole process, so every variable this test may have set is removed.
  for (const char* name : {"LAUNCHER_VOICE_CLIENT", "LAUNCHER_VOICE_SERVER", "LAUNCHER_VOICE_LOBBY",
                           "LAUNCHER_VOICE_TEAMSPEAK_APIKEY"})
    ::unsetenv(name);
}

}  // namespace
