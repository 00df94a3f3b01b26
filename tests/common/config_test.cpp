/*
 * Tests the ini reader, the command-line parser and the choice of game root. ini_get is checked
 * for case-insensitive names, a UTF-8 byte order mark, CRLF line ends, quoting, first match
 * winning, repeated sections and a length cap that never cuts a character. CommandLine is checked
 * for switch syntax and for where appended switches go. choose_game_root is checked in its order:
 * portable folder, switch, ini, XDG_DATA_HOME, HOME, launcher folder, with the environment set per
 * case by ScopedEnv.
 */
#include "common/config.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text;

TEST(IniTest, WindowsRules) {
  TempDir dir;
  const auto ini = dir / "launcher.ini";
  // The file opens with a UTF-8 byte order mark and mixes CRLF and LF ends. The start value has
  // trailing spaces, and the Other header is indented and has spaces inside its brackets; the
  // reader trims all of these.
  write_text(ini,
             "\xEF\xBB\xBF[url]\r\n"
             "start = http://example.test/page \r\n"
             "\n"
             "; a comment\n"
             "[App]\n"
             "Key=first\n"
             "key=second\n"
             "quoted=\"  spaced  \"\n"
             "single='x'\n"
             "half=\"open\n"
             "empty=\n"
             "inner = a = b\n"
             "  [ Other ]  \n"
             "key=other\n"
             "[app]\n"
             "late=yes\n"
             "long=" +
                 std::string(1500, 'x') +
                 "\n"
                 "longwide=" +
                 std::string(1022, 'y') +
                 "\xC3\xA9\xC3\xA9\n"
                 "longpair=" +
                 std::string(1022, 'z') + "\xF0\x9F\x98\x80\n");
  struct Case {
    const char* section;
    const char* key;
    std::string expected;
  };
  // The long cases pin a cap of 1023 UTF-16 units. 1500 x keep 1023. 1022 y plus two é keep one é
  // (1022 + 1 = 1023 units). 1022 z plus a four-byte emoji, two units, would need 1024, so the
  // emoji is dropped whole.
  const Case cases[] = {
      {"url", "start", "http://example.test/page"},
      {"URL", "START", "http://example.test/page"},
      {"app", "key", "first"},  // first match wins
      {"app", "quoted", "  spaced  "},
      {"app", "single", "x"},
      {"app", "half", "\"open"},
      {"app", "empty", ""},  // present but empty: not the default
      {"app", "inner", "a = b"},
      {"other", "key", "other"},
      {"app", "late", "yes"},  // a section may appear twice
      {"app", "long", std::string(1023, 'x')},
      {"app", "longwide", std::string(1022, 'y') + "\xC3\xA9"},
      {"app", "longpair", std::string(1022, 'z')},  // a surrogate pair is never split
      {"app", "missing", "default"},
      {"nosection", "key", "default"},
  };
  // Only a matching pair of quotes of either kind is stripped, keeping the spaces inside; an
  // unmatched leading quote stays as text.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key);
    EXPECT_EQ(common::ini_get(ini, c.section, c.key, "default"), c.expected);
  }
  // A missing file gives the default, just as a missing key does.
  EXPECT_EQ(common::ini_get(dir / "missing.ini", "url", "start", "builtin"), "builtin");
}

TEST(CommandLineTest, SwitchSyntax) {
  // The tokens mix double- and single-dash switches, a bare "-" and a "--" terminator, after which
  // "--after" is an argument rather than a switch.
  const common::CommandLine line({"/opt/game/bin/launcher", "--url=http://h/p?a=b", "--Enable-Menu",
                                  "-single-process", "plain", "--empty=", "--dup=1", "--dup=2", "-",
                                  "--", "--after", "x"});
  struct Case {
    const char* name;
    bool present;
    const char* value;
  };
  // Names match regardless of case, a repeated switch yields its last value, and a switch without
  // a value is present with an empty value.
  const Case cases[] = {
      {"url", true, "http://h/p?a=b"},
      {"URL", true, "http://h/p?a=b"},
      {"enable-menu", true, ""},
      {"single-process", true, ""},
      {"empty", true, ""},
      {"dup", true, "2"},
      {"after", false, ""},
      {"plain", false, ""},
      {"missing", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line.has_switch(c.name), c.present);
    EXPECT_EQ(line.switch_value(c.name), c.value);
  }
  // argv() keeps all twelve tokens, including the program path and the terminator. arguments()
  // drops the program, the switches and the "--" itself.
  EXPECT_EQ(line.argv().size(), 12u);
  EXPECT_EQ(line.argv().front(), "/opt/game/bin/launcher");
  EXPECT_EQ(line.arguments(), (std::vector<std::string>{"plain", "-", "--after", "x"}));
}

TEST(CommandLineTest, AppendSwitchGoesBeforeArguments) {
  common::CommandLine line({"launcher", "--a", "file", "--", "x"});
  // The new switch lands after the existing switches and before the first plain argument, so it
  // never falls behind the "--" terminator.
  line.append_switch("disable-gpu");
  EXPECT_TRUE(line.has_switch("disable-gpu"));
  EXPECT_EQ(line.argv(),
            (std::vector<std::string>{"launcher", "--a", "--disable-gpu", "file", "--", "x"}));
}

TEST(GameRootTest, PortableCopyElseSwitchIniAndUserFolder) {
  TempDir dir;
  const auto exe_dir = dir / "opt/launcher/bin";
  const auto ini_with = dir / "with/launcher.ini";
  const auto ini_without = dir / "without/launcher.ini";
  write_text(ini_with, "[Game]\nRoot = \"/srv/games/one\"\n");
  write_text(dir / "relative/launcher.ini", "[game]\nroot=../games\n");
  write_text(dir / "empty/launcher.ini", "[game]\nroot=\n");
  struct Case {
    const char* name;
    bool portable;
    std::vector<std::string> argv;
    std::filesystem::path ini;
    const char* xdg;   // XDG_DATA_HOME
    const char* home;  // HOME
    std::filesystem::path expected;
  };
  // Expected order: a portable copy wins outright and yields the parent of exe_dir. Else a
  // non-empty switch, normalized. Else the ini root, with a relative value resolved against the
  // ini's own folder. Else an absolute XDG_DATA_HOME, or HOME/.local/share, each followed by
  // launcher/game. Else the launcher folder.
  const Case cases[] = {
      {"portable ignores the rest",
       true,
       {"l", "--game-root=/x"},
       ini_with,
       "/x",
       "/h",
       dir / "opt/launcher"},
      {"switch first",
       false,
       {"l", "--game-root=/srv/switch/./g"},
       ini_with,
       "/x",
       "/h",
       "/srv/switch/g"},
      {"empty switch falls through",
       false,
       {"l", "--game-root="},
       ini_with,
       "/x",
       "/h",
       "/srv/games/one"},
      {"ini", false, {"l"}, ini_with, "/x", "/h", "/srv/games/one"},
      {"relative ini value",
       false,
       {"l"},
       dir / "relative/launcher.ini",
       "/x",
       "/h",
       dir / "games"},
      {"empty ini value", false, {"l"}, dir / "empty/launcher.ini", "/x", "/h", "/x/launcher/game"},
      {"XDG_DATA_HOME", false, {"l"}, ini_without, "/x", "/h", "/x/launcher/game"},
      {"relative XDG_DATA_HOME is ignored",
       false,
       {"l"},
       ini_without,
       "rel",
       "/h",
       "/h/.local/share/launcher/game"},
      {"HOME", false, {"l"}, ini_without, nullptr, "/h", "/h/.local/share/launcher/game"},
      {"no home at all", false, {"l"}, ini_without, nullptr, nullptr, dir / "opt/launcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set per case; a nullptr case tests the variable as absent.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(common::choose_game_root(exe_dir, c.portable, common::CommandLine(c.argv), c.ini),
              c.expected);
  }
  // A relative switch value is taken from the current folder.
  EXPECT_EQ(common::choose_game_root(exe_dir, false, common::CommandLine({"l", "--game-root=g"}),
                                     ini_with),
            std::filesystem::current_path() / "g");
}

TEST(GameRootTest, PortableMeansTheLauncherFolderIsWritable) {
  TempDir dir;
  // A folder that exists and can be written is a portable copy; a missing folder is not.
  EXPECT_TRUE(common::portable_copy(dir.path()));
  EXPECT_FALSE(common::portable_copy(dir / "missing"));
  if (::geteuid() != 0) {  // root writes everywhere
    ::chmod(dir.path().c_str(), 0555);
    // With the write bits removed the folder stops counting as portable; the mode is put back
    // right after.
    EXPECT_FALSE(common::portable_copy(dir.path()));
    ::chmod(dir.path().c_str(), 0755);
  }
}

}  // namespace
