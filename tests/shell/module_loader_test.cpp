// The modules the launcher loads from beside its executable, loaded here from the build's bin
// folder by the launcher's own loader: which files it takes, what it logs for the others, and
// that the torrent module's code runs on this program's common code (the one copy the launcher
// has) rather than on a copy of its own.
#include "common/error.hpp"
#include "common/game_paths.hpp"
#include "common/log.hpp"
#include "net/module.hpp"
#include "shell/module_loader.hpp"
#include "torrent/module.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

const fs::path kBin = LAUNCHER_BIN_DIR;

const torrent::ModuleEntry* load_torrent_module(const fs::path& file,
                                                std::string_view build_id = modules::build_id) {
  return shell::load_module<torrent::ModuleEntry>(file, torrent::module_entry_name, build_id,
                                                  "the torrent client");
}

// A .torrent of one file `name` of `size` bytes in one piece (the piece's hash is made up: the
// client only has to accept it).
std::string one_piece_torrent(const std::string& name, std::uintmax_t size) {
  const std::string info = "d6:lengthi" + std::to_string(size) + "e4:name" +
                           std::to_string(name.size()) + ":" + name +
                           "12:piece lengthi4194304e6:pieces20:" + std::string(20, '\0') + "e";
  return "d4:info" + info + "e";
}

TEST(ModuleLoader, TakesOnlyAModuleOfThisBuildAndLogsWhyNot) {
  TempDir tmp;
  const fs::path log = tmp / "debug.log";
  ASSERT_TRUE(common::open_log(log));
  const struct {
    const char* name;
    fs::path file;
    std::string build_id;
    const char* why;  // what the log says after "cannot load the torrent client: "; empty: loaded
  } cases[] = {
      {"the torrent module", kBin / torrent::module_file, modules::build_id, ""},
      {"missing", tmp / torrent::module_file, modules::build_id,
       "liblauncher-torrent.so: cannot open shared object file"},
      {"another module", kBin / net::module_file, modules::build_id,
       "liblauncher-net.so is not of this launcher's build"},
      {"another build", kBin / torrent::module_file, std::string(sizeof modules::build_id - 1, '0'),
       "liblauncher-torrent.so is not of this launcher's build"},
      {"a prefix of this build's id", kBin / torrent::module_file,
       std::string(modules::build_id, sizeof modules::build_id - 2),
       "liblauncher-torrent.so is not of this launcher's build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged_before = read_text(log).size();
    const torrent::ModuleEntry* entry = load_torrent_module(c.file, c.build_id);
    const std::string logged = read_text(log).substr(logged_before);
    if (*c.why == '\0') {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->size, sizeof(torrent::ModuleEntry));
      EXPECT_NE(entry->create_client, nullptr);
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(entry, nullptr);
      EXPECT_NE(logged.find(" error launcher: cannot load the torrent client: "), std::string::npos)
          << logged;
      EXPECT_NE(logged.find(c.why), std::string::npos) << logged;
    }
  }
  common::close_log();
}

// The module leaves common undefined and binds to this program's, as it binds to the launcher's:
// the error categories its client throws with and the deleteme folder it moves a busy file into
// are this program's. A copy of common inside the module would have categories and a deleteme
// folder of its own.
TEST(TorrentClientModule, UsesTheCommonCodeOfTheProgramThatLoadsIt) {
  const torrent::ModuleEntry* entry = load_torrent_module(kBin / torrent::module_file);
  ASSERT_NE(entry, nullptr);
  TempDir tmp;
  const fs::path root = tmp / "game";
  fs::create_directories(root);
  common::set_deleteme_dir(tmp / "aside");
  std::shared_ptr<torrent::Client> client = entry->create_client(root, 0, 0);
  ASSERT_NE(client, nullptr);

  try {
    client->add_file("missing.torrent", u"");
    ADD_FAILURE() << "a missing .torrent was added";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(&e.code().category(), &common::system_category());
    EXPECT_EQ(e.code().value(), 2);
  }

  // A running program where the torrent wants its file: moved aside before the torrent is added.
  const fs::path tool = root / "tool";
  testing_support::BusyProgram program(tool, fs::perms::owner_all);
  ASSERT_TRUE(program.busy());
  const std::string old_program = read_text(tool);
  write_text(root / "tool.torrent", one_piece_torrent("tool", fs::file_size(tool)));
  client->add_file("tool.torrent", u"");
  EXPECT_TRUE(client->has_torrent());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(tmp / "aside")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), old_program);
  client->abort();
}

}  // namespace
