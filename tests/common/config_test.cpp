#include "common/config.hpp"
#include "common/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using testing_support::TempDir;
using testing_support::write_text;

TEST(IniTest, WindowsRules) {
  TempDir dir;
  const auto ini = dir / "launcher.ini";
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
             "long=" + std::string(1500, 'x') + "\n"
             "longwide=" + std::string(1022, 'y') + "\xC3\xA9\xC3\xA9\n"
             "longpair=" + std::string(1022, 'z') + "\xF0\x9F\x98\x80\n");
  struct Case {
    const char* section;
    const char* key;
    std::string expected;
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key);
    EXPECT_EQ(common::ini_get(ini, c.section, c.key, "default"), c.expected);
  }
  EXPECT_EQ(common::ini_get(dir / "missing.ini", "url", "start", "builtin"), "builtin");
}

TEST(CommandLineTest, SwitchSyntax) {
  const common::CommandLine line({"/opt/game/bin/launcher", "--url=http://h/p?a=b", "--Enable-Menu",
                                  "-single-process", "plain", "--empty=", "--dup=1", "--dup=2",
                                  "-", "--", "--after", "x"});
  struct Case {
    const char* name;
    bool present;
    const char* value;
  };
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
  EXPECT_EQ(line.argv().size(), 12u);
  EXPECT_EQ(line.argv().front(), "/opt/game/bin/launcher");
  EXPECT_EQ(line.arguments(), (std::vector<std::string>{"plain", "-", "--after", "x"}));
}

TEST(CommandLineTest, AppendSwitchGoesBeforeArguments) {
  common::CommandLine line({"launcher", "--a", "file", "--", "x"});
  line.append_switch("disable-gpu");
  EXPECT_TRUE(line.has_switch("disable-gpu"));
  EXPECT_EQ(line.argv(), (std::vector<std::string>{"launcher", "--a", "--disable-gpu", "file", "--", "x"}));
}

}  // namespace
