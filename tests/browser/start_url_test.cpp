/*
 * Checks how the start page is chosen (a non-empty --url switch, else the [url] start value of an
 * ini file, else a built-in page) and how EngineConfig::from gathers the menu switch, start page,
 * allowed origins and data folders from a command line and a folder holding launcher.ini. The
 * fixture writes each ini into a temporary folder.
 */
#include "browser/engine.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace browser {
namespace {

namespace fs = std::filesystem;

class StartUrlRule : public ::testing::Test {
 protected:
  fs::path ini(const std::string& text) {
    std::ofstream(dir_ / "launcher.ini") << text;
    return dir_ / "launcher.ini";
  }
  testing_support::TempDir temp_;
  // Members are built in declaration order, so temp_ exists before its path is read here; swapping
  // the two lines would read an unbuilt TempDir.
  const fs::path dir_ = temp_.path();
};

TEST_F(StartUrlRule, SwitchThenIniThenBuiltIn) {
  const auto file = ini("[url]\nstart = \"http://ini.example/\"\n");
  EXPECT_EQ(start_url(common::CommandLine({"launcher", "--url=http://cli.example/"}), file),
            "http://cli.example/");
  // An empty --url= value counts as absent and falls through to the ini, unlike an empty ini value
  // in the next test.
  EXPECT_EQ(start_url(common::CommandLine({"launcher", "--url="}), file), "http://ini.example/");
  EXPECT_EQ(start_url(common::CommandLine({"launcher"}), file), "http://ini.example/");
  EXPECT_EQ(start_url(common::CommandLine({"launcher"}), dir_ / "missing.ini"),
            "launcher://test.html");
}

TEST_F(StartUrlRule, EmptyIniValueStaysEmpty) {
  // A start key that is present but empty yields the empty string, not the built-in page.
  EXPECT_EQ(start_url(common::CommandLine({"launcher"}), ini("[url]\nstart=\n")), "");
}

TEST_F(StartUrlRule, ConfigTakesMenuSecurityOriginsAndFolders) {
  ini("[url]\nstart=https://game.example/\n[security]\norigins=https://cdn.example\n");
  const auto config = EngineConfig::from(common::CommandLine({"launcher", "--enable-menu"}), dir_);
  EXPECT_TRUE(config.enable_menu);
  EXPECT_EQ(config.start_url, "https://game.example/");
  // The start page's own origin is allowed alongside the ones listed under [security].
  EXPECT_TRUE(config.origins.allows("https://game.example"));
  EXPECT_TRUE(config.origins.allows("https://cdn.example"));
  EXPECT_FALSE(config.origins.allows("https://other.example"));
  EXPECT_EQ(config.data_dir, dir_ / "data");
  EXPECT_EQ(config.extension_dir, dir_ / "webext");
}

}  // namespace
}  // namespace browser
