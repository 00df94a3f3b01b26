// The file module's functions on real files under a temporary game root.
#include "api/file_api.hpp"

#include "api_test_support.hpp"
#include "common/error.hpp"
#include "common/game_paths.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;
using api_test::page_error;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// `root` is initialized from `dir` because it is declared after it.
class FileApiTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path();
};

// Files of 63 bytes or fewer are read; 64 and up are refused. The bytes are decoded from UTF-8
// into UTF-16 on the way.
TEST_F(FileApiTest, ReadReturnsSmallFilesAndRefusesAt64Bytes) {
  struct Case {
    std::string content;
    std::u16string text;
    std::string error;
  } cases[] = {
      {"", u"", ""},
      {std::string(63, 'a'), std::u16string(63, u'a'), ""},
      {std::string(64, 'a'), u"", "'file_read:system:111'"},
      {std::string(1000, 'a'), u"", "'file_read:system:111'"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9", ""},
      {"a\xFF"
       "b",
       u"a\uFFFDb", ""},                    // invalid UTF-8 becomes U+FFFD
      {"\xEF\xBB\xBFx", u"\uFEFFx", ""},    // a byte-order mark stays
      {std::string("ab\0", 3), u"ab", ""},  // one trailing NUL is dropped
  };
  // Each case overwrites the same file. `text` starts empty and stays empty when the read fails.
  for (const auto& c : cases) {
    write_text(root / "f.txt", c.content);
    std::u16string text;
    EXPECT_EQ(page_error([&] { text = api::file_read(root, "f.txt"); }), c.error)
        << c.content.size();
    EXPECT_EQ(text, c.text) << c.content.size();
  }
}

// Each kind of failure has its own system value: no file, no parent folder, a folder as the file.
TEST_F(FileApiTest, ReadFailuresCarryTheWindowsValue) {
  fs::create_directories(root / "folder");
  EXPECT_EQ(page_error([&] { api::file_read(root, "missing.txt"); }), "'file_read:system:2'");
  EXPECT_EQ(page_error([&] { api::file_read(root, "nowhere/x.txt"); }), "'file_read:system:3'");
  EXPECT_EQ(page_error([&] { api::file_read(root, "folder"); }), "'file_read:system:5'");
}

// The 63-byte limit applies to the UTF-8 encoding, not to UTF-16 units. For example, 32 copies of
// U+00E9 are 32 units but 64 bytes, so they are refused.
TEST_F(FileApiTest, WriteLimitIsCountedInUtf8Bytes) {
  struct Case {
    std::u16string data;
    std::string error;
  } cases[] = {
      {std::u16string(63, u'a'), ""},
      {std::u16string(64, u'a'), "'file_write:system:111'"},
      {std::u16string(32, u'\u00E9'), "'file_write:system:111'"},         // 32 × 2 bytes
      {std::u16string(31, u'\u00E9') + u"a", ""},                         // 63 bytes
      {std::u16string(21, u'\u20AC'), ""},                                // 21 × 3 = 63 bytes
      {std::u16string(21, u'\u20AC') + u"a", "'file_write:system:111'"},  // 64 bytes
      {u"", ""},
  };
  for (const auto& c : cases) {
    // Removed first so that a refused write can be shown to create nothing.
    fs::remove(root / "w.txt");
    EXPECT_EQ(page_error([&] { api::file_write(root, "w.txt", c.data); }), c.error)
        << c.data.size();
    if (c.error.empty()) {
      // An accepted write reads back as the same UTF-16 text.
      EXPECT_EQ(api::file_read(root, "w.txt"), c.data);
    } else {
      EXPECT_FALSE(fs::exists(root / "w.txt"));
    }
  }
}

TEST_F(FileApiTest, WriteCreatesParentFoldersAndReplacesContent) {
  api::file_write(root, "sub/dir/x.txt", u"first text");
  EXPECT_TRUE(fs::is_directory(root / "sub" / "dir"));
  EXPECT_EQ(read_text(root / "sub/dir/x.txt"), "first text");
  // Backslashes name the same place; a shorter text leaves nothing of the longer one.
  api::file_write(root, "sub\\dir\\x.txt", u"2nd");
  EXPECT_EQ(read_text(root / "sub/dir/x.txt"), "2nd");
  // A file where a folder must go: it counts as there, the open then fails; one level deeper
  // the folder cannot be created.
  write_text(root / "plain", "x");
  // `plain` is a file, so creating the folder is skipped and opening plain/y.txt fails. One level
  // deeper, creating plain/deeper fails instead.
  EXPECT_EQ(page_error([&] { api::file_write(root, "plain/y.txt", u"x"); }),
            "'file_write:system:3'");
  EXPECT_EQ(page_error([&] { api::file_write(root, "plain/deeper/y.txt", u"x"); }),
            "'dir.create:system:3'");
}

// A running program is replaced by a new file renamed over it: it keeps running from its old
// file, which needs no place in the deleteme folder.
TEST_F(FileApiTest, WriteReplacesARunningProgram) {
  // A global setting, reset at the end of the test so that later tests do not inherit this folder.
  TempDir deleteme;
  common::set_deleteme_dir(deleteme.path());
  std::string error;
  {
    // Killed at the end of this block.
    testing_support::BusyProgram program(root / "game.bin", fs::perms::owner_all);
    // The program is running from the file before the write.
    ASSERT_TRUE(program.busy());
    error = page_error([&] { api::file_write(root, "game.bin", u"new"); });
    EXPECT_TRUE(program.running());
  }
  // Checked after the block, once the program has been killed.
  EXPECT_EQ(error, "");
  EXPECT_EQ(read_text(root / "game.bin"), "new");
  // The new file takes the old file's permissions.
  EXPECT_EQ(fs::status(root / "game.bin").permissions(), fs::perms::owner_all);
  // Nothing was moved into the deleteme folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(deleteme.path()), fs::directory_iterator()), 0);
  common::set_deleteme_dir({});
}

// A file a running program has mapped (a loaded library) is never cut in place: the program
// reads its old bytes to the end after the write, and is not killed with SIGBUS.
TEST_F(FileApiTest, WriteLeavesAMappedFileWholeForItsReader) {
  // A large mapped file, so cutting it to one byte in place would leave the reader's pages without
  // backing.
  const std::string library(256 * 1024, 'L');
  write_text(root / "bin/liblauncher-net.so", library);
  testing_support::MappedReader program(root / "bin/liblauncher-net.so");
  ASSERT_TRUE(program.mapped());
  // The write succeeds even though the file is mapped.
  EXPECT_EQ(page_error([&] { api::file_write(root, "bin/liblauncher-net.so", u"x"); }), "");
  EXPECT_EQ(read_text(root / "bin/liblauncher-net.so"), "x");
  api_test::expect_reads_old_bytes(program, library);
}

// Special files and links out of the root fail at once with a clear value, before any read or
// write: nothing blocks on a FIFO or reads a device without end.
TEST_F(FileApiTest, SpecialFilesAndLinksOutAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  // A link from inside the root to a device outside it.
  fs::create_symlink("/dev/zero", root / "zero");
  TempDir outside;
  write_text(outside / "victim.txt", "outside");
  // A link to a file outside the root.
  fs::create_symlink(outside / "victim.txt", root / "out.txt");
  fs::create_directories(root / "inside");
  // A link inside the root that leads, by a relative path, to the FIFO also inside it.
  fs::create_symlink("../pipe", root / "inside/pipe-link");
  bool device = false;
  // Creating a device node needs root privileges, so the device target is only added when the test
  // runs as root.
  if (::geteuid() == 0) {
    device = ::mknod((root / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  }
  struct Case {
    const char* name;
    std::function<void(const std::string&)> call;
    const char* step;
  };
  // Every call is tried on every target. The step name at the front of the error string differs
  // per call.
  const std::vector<Case> calls = {
      {"read", [&](const std::string& n) { api::file_read(root, n); }, "file_read"},
      {"md5sum", [&](const std::string& n) { api::file_md5sum(root, n); }, "md5sum"},
      {"write", [&](const std::string& n) { api::file_write(root, n, u"x"); }, "file_write"},
  };
  struct Target {
    const char* name;
    int value;
  };
  // Targets that resolve outside the root get one value. FIFOs, whether named directly or reached
  // through a link inside the root, and device nodes get the other.
  std::vector<Target> targets = {
      {"pipe", common::win_cant_access_file},
      {"inside/pipe-link", common::win_cant_access_file},
      {"zero", common::win_bad_pathname},
      {"out.txt", common::win_bad_pathname},
  };
  if (device) targets.push_back({"null", common::win_cant_access_file});
  for (const auto& call : calls) {
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(call.name) + " of " + target.name);
      EXPECT_EQ(page_error([&] { call.call(target.name); }),
                "'" + std::string(call.step) + ":system:" + std::to_string(target.value) + "'");
    }
  }
  // No call replaced the FIFO.
  EXPECT_EQ(fs::status(root / "pipe").type(), fs::file_type::fifo);
  // The write did not go through the link to the outside file.
  EXPECT_EQ(read_text(outside / "victim.txt"), "outside");
}

TEST_F(FileApiTest, RemoveDeletesFilesOnly) {
  write_text(root / "a.txt", "x");
  fs::create_directories(root / "folder");
  EXPECT_EQ(page_error([&] { api::file_remove(root, "a.txt"); }), "");
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  // Remove errors carry an empty step name before ":system:".
  EXPECT_EQ(page_error([&] { api::file_remove(root, "a.txt"); }), "':system:2'");
  EXPECT_EQ(page_error([&] { api::file_remove(root, "nowhere/a.txt"); }), "':system:3'");
  // A folder is refused and left in place.
  EXPECT_EQ(page_error([&] { api::file_remove(root, "folder"); }), "':system:5'");
  EXPECT_TRUE(fs::is_directory(root / "folder"));
}

// Only the last path component is a pattern. Folders match like files, names beginning with a dot
// are included, and a separator that is either kind of slash leads into a subfolder.
TEST_F(FileApiTest, FindMatchesWildcardsInTheLastComponent) {
  for (const char* name :
       {"a.txt", "b.txt", "ab.log", "readme", ".hidden", "sub/inner.txt", "sub/inner.dat"}) {
    write_text(root / name, "x");
  }
  fs::create_directories(root / "empty");
  using Names = std::set<std::string>;
  struct Case {
    std::string mask;
    Names names;
  } cases[] = {
      {"*.txt", {"a.txt", "b.txt"}},
      {"?.txt", {"a.txt", "b.txt"}},
      {"a*", {"a.txt", "ab.log"}},
      {"*", {"a.txt", "b.txt", "ab.log", "readme", ".hidden", "sub", "empty"}},
      {"*.*", {"a.txt", "b.txt", "ab.log", "readme", ".hidden", "sub", "empty"}},
      {"readme.*", {"readme"}},
      {"a.txt", {"a.txt"}},
      {"sub", {"sub"}},
      {"A.TXT", {}},  // names are compared as they are
      {"nomatch*", {}},
      {"??.txt", {}},
      {"sub/*", {"inner.txt", "inner.dat"}},
      {"sub\\*.dat", {"inner.dat"}},
      {"empty/*", {}},
      {"sub/", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    EXPECT_EQ(page_error([&] { found = api::file_find(root, c.mask); }), "") << c.mask;
    EXPECT_EQ(found.size(), c.names.size()) << c.mask;  // no duplicates, never "." or ".."
    EXPECT_EQ(Names(found.begin(), found.end()), c.names) << c.mask;
  }
  EXPECT_EQ(page_error([&] { api::file_find(root, "missing/*"); }), "':system:3'");
  // A missing folder and a file used as a folder give the same value.
  EXPECT_EQ(page_error([&] { api::file_find(root, "a.txt/*"); }), "':system:3'");
}

// Only * and ? are wildcards, and brackets match themselves. ? matches exactly one UTF-16 unit. A
// trailing ".*" also matches a name with no extension, so "x.*" matches "x", while "*.txt" must
// match up to the end.
TEST(WildcardMatch, FollowsTheFileSearchRules) {
  struct Case {
    std::u16string pattern;
    std::u16string name;
    bool match;
  } cases[] = {
      {u"*", u"", true},
      {u"*", u"abc", true},
      {u"?", u"a", true},
      {u"?", u"", false},
      {u"?", u"ab", false},
      {u"a*c", u"abbbc", true},
      {u"a*c", u"abcd", false},
      {u"*a*", u"bab", true},
      {u"*.*", u"noext", true},
      {u"x.*", u"x", true},
      {u"x.*", u"x.y", true},
      {u"x.*", u"xy", false},
      {u"*.txt", u"a.txt.bak", false},
      {u"[ab]", u"a", false},
      {u"[ab]", u"[ab]", true},
      {u"?", u"\u00E9", true},
      {u"a?c", u"a.c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::wildcard_match(c.pattern, c.name), c.match);
  }
}

std::string coreutils_md5(const fs::path& path) {
  // md5sum prints 32 hex digits and then the file name; only the digits are kept.
  return testing_support::run({"md5sum", path.string()}).out.substr(0, 32);
}

TEST_F(FileApiTest, Md5sumMatchesCoreutils) {
  write_text(root / "empty.bin", "");
  // The MD5 of empty input.
  EXPECT_EQ(api::file_md5sum(root, "empty.bin"), "d41d8cd98f00b204e9800998ecf8427e");

  // Several 64 KiB blocks and a partial one.
  std::string data(3 * api::kMd5BlockSize + 1234, '\0');
  // A varied byte pattern, so that a skipped or repeated block changes the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  write_text(root / "big.bin", data);
  const std::string digest = api::file_md5sum(root, "big.bin");
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(digest, coreutils_md5(root / "big.bin"));

  EXPECT_EQ(page_error([&] { api::file_md5sum(root, "missing.bin"); }), "'md5sum:system:2'");
  fs::create_directories(root / "folder");
  // A folder is refused with its own value, just as in file_read.
  EXPECT_EQ(page_error([&] { api::file_md5sum(root, "folder"); }), "'md5sum:system:5'");
}

}  // namespace
