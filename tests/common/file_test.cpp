/*
 * Exercises the Linux file layer. It covers FileHandle's exact reads and writes, and move-aside
 * opening, which renames a busy file into the deleteme folder and puts a fresh file under its
 * name. It also covers parent-folder creation, resolving page paths inside a root, atomic writes
 * through a temporary renamed over the target, the sweep of stale temporaries, and the *_beneath
 * family, which keeps every path under an opened root by openat2 or by a step-by-step walk. Errors
 * come back as Windows values in the system category. BusyProgram keeps a file in use as a running
 * program, and some tests need root or forked children.
 */
#include "common/atomic_file.hpp"
#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"
#include "common/game_paths.hpp"
#include "common/move_aside.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;
using common::Disposition;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// Counts the entries of /proc/self/fd, so comparing counts before and after shows whether a
// failing call left a descriptor open.
std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The error_code overload is used, so a missing folder gives an empty list instead of throwing.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path());
  return out;
}

class MoveAsideTest : public ::testing::Test {
 protected:
  // Before each test, points the move-aside destination at a folder inside this test's temporary
  // folder.
  void SetUp() override { common::set_deleteme_dir(dir_ / "deleteme"); }
  TempDir dir_;
};

TEST_F(MoveAsideTest, RunningProgramIsMovedAsideAndKeepsRunning) {
  // Both dispositions must move the busy file aside; only create_always leaves the replacement
  // empty.
  for (const auto disposition : {Disposition::open_existing, Disposition::create_always}) {
    SCOPED_TRACE(static_cast<int>(disposition));
    const fs::path exe = dir_ / ("game" + std::to_string(static_cast<int>(disposition)));
    const std::string original = read_text("/bin/sleep");
    // On Linux, opening a running program's file for writing fails with ETXTBSY, which is what
    // forces the move aside.
    testing_support::BusyProgram program(exe);
    ASSERT_TRUE(program.busy());
    struct stat before {};
    ASSERT_EQ(::stat(exe.c_str(), &before), 0);

    boost::system::error_code ec;
    common::FileHandle file =
        common::create_file_move_aside(exe, common::access_write, disposition, ec);
    ASSERT_TRUE(file.valid()) << ec.message();
    EXPECT_FALSE(ec);

    // The running program keeps its file, now in deleteme, under <tick>-<pid>-<counter>.~tmp.
    EXPECT_TRUE(program.running());
    bool found = false;
    for (const auto& moved : files_in(common::deleteme_dir())) {
      struct stat st {};
      ::stat(moved.c_str(), &st);
      // The moved file is found by inode number, which a rename keeps while the name changes.
      if (st.st_ino != before.st_ino) continue;
      found = true;
      EXPECT_EQ(moved.extension(), ".~tmp");
      const std::string name = moved.stem().string();
      // Only the pid part of the name is checked; the tick and counter parts vary from run to run.
      EXPECT_NE(name.find("-" + std::to_string(::getpid()) + "-"), std::string::npos) << name;
      EXPECT_EQ(read_text(moved), original);
    }
    EXPECT_TRUE(found);

    // The path holds a fresh file: a copy of the content, or empty for create-always, and still
    // a program.
    struct stat after {};
    ASSERT_EQ(::stat(exe.c_str(), &after), 0);
    // A new inode shows that the path holds a new file rather than the old one truncated; the
    // execute bit is carried over.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_TRUE(after.st_mode & S_IXUSR);
    if (disposition == Disposition::create_always) {
      EXPECT_EQ(after.st_size, 0);
    } else {
      EXPECT_EQ(read_text(exe), original);
    }
    ASSERT_TRUE(file.write_all("new", 3, ec));
    file.close();
    EXPECT_EQ(read_text(exe).substr(0, 3), "new");
  }
}

// Two moves in quick succession must still get distinct names, which the counter part of the name
// provides.
TEST_F(MoveAsideTest, TwoQuickMovesGetTwoNames) {
  write_text(dir_ / "a", "a");
  write_text(dir_ / "b", "b");
  boost::system::error_code ec;
  const fs::path first = common::move_aside(dir_ / "a", ec);
  const fs::path second = common::move_aside(dir_ / "b", ec);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(read_text(first), "a");
  EXPECT_EQ(read_text(second), "b");
}

TEST_F(MoveAsideTest, FailuresMoveNothingAndCreateNoDeleteme) {
  write_text(dir_ / "present", "x");
  fs::create_directories(dir_ / "folder");
  struct Case {
    const char* name;
    unsigned access;
    Disposition disposition;
    int value;
  };
  // Each case fails before anything is moved: a missing file, a missing folder, an existing file
  // under create_new, a folder opened for writing.
  const Case cases[] = {
      {"missing", common::access_write, Disposition::open_existing, common::win_file_not_found},
      {"nofolder/file", common::access_write, Disposition::create_always,
       common::win_path_not_found},
      {"missing", common::access_read, Disposition::open_existing, common::win_file_not_found},
      {"present", common::access_write, Disposition::create_new, common::win_file_exists},
      {"folder", common::access_write, Disposition::open_existing, common::win_access_denied},
  };
  // Taken before the loop, so a failing path that leaves a descriptor open shows up in the count
  // at the end.
  const std::size_t fds = open_descriptor_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::system::error_code ec;
    auto file = common::create_file_move_aside(dir_ / c.name, c.access, c.disposition, ec);
    EXPECT_FALSE(file.valid());
    EXPECT_EQ(ec.value(), c.value);
    EXPECT_EQ(&ec.category(), &common::system_category());
  }
  // No case reached the move step, so the deleteme folder was never created.
  EXPECT_FALSE(fs::exists(common::deleteme_dir()));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_EQ(read_text(dir_ / "present"), "x");
  EXPECT_EQ(open_descriptor_count(), fds);
}

// A move-aside whose copy does not fit on the disk fails with the disk's value (112) and changes
// nothing: the name still holds the whole old file (no partial copy handed back as whole), and
// no temporary stays behind. By plain path and beneath a root alike.
TEST_F(MoveAsideTest, CopyOnAFullDiskFailsAndLeavesTheOldFileWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as a full disk";
  const fs::path disk = dir_ / "disk";
  fs::create_directories(disk);
  // A one-megabyte tmpfs gives a disk that can be filled quickly.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Detaches the mount when the test ends, including on an early ASSERT return.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  // deleteme sits on the small disk too, so the move and the copy share the full filesystem.
  common::set_deleteme_dir(disk / "deleteme");
  for (const bool beneath : {false, true}) {
    SCOPED_TRACE(beneath ? "beneath the root" : "plain path");
    const std::string game = beneath ? "game-beneath" : "game-plain";
    testing_support::BusyProgram program(disk / game);
    ASSERT_TRUE(program.busy());
    const std::string before = read_text(disk / game);
    {
      // Writes 4096-byte chunks until a write or flush fails, leaving the disk without free room.
      std::ofstream fill(disk / "fill", std::ios::binary);
      const std::string chunk(4096, 'f');
      while (fill.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && fill.flush()) {
      }
    }
    boost::system::error_code ec;
    common::FileHandle file;
    if (beneath) {
      const common::FileHandle root = common::open_root(disk, ec);
      file = common::create_file_move_aside_beneath(root.get(), game, common::access_read_write,
                                                    Disposition::open_existing, ec);
    } else {
      file = common::create_file_move_aside(disk / game, common::access_read_write,
                                            Disposition::open_existing, ec);
    }
    EXPECT_FALSE(file.valid());
    EXPECT_EQ(ec.value(), common::win_disk_full) << ec.message();
    // The name still reads the same bytes. The scan below allows only the game files, the filler
    // and deleteme, so no temporary copy stayed behind.
    EXPECT_EQ(read_text(disk / game), before);
    EXPECT_TRUE(program.running());
    for (const auto& entry : fs::directory_iterator(disk)) {
      const std::string name = entry.path().filename();
      EXPECT_TRUE(name.rfind("game-", 0) == 0 || name == "fill" || name == "deleteme") << name;
    }
    EXPECT_TRUE(files_in(disk / "deleteme").empty());
    // Removing the filler frees space for the next round and for the final check.
    fs::remove(disk / "fill");
  }
  // With room again, the same move-aside works and hands back the whole content.
  testing_support::BusyProgram program(disk / "game2");
  ASSERT_TRUE(program.busy());
  const std::string before = read_text(disk / "game2");
  boost::system::error_code ec;
  common::FileHandle file = common::create_file_move_aside(
      disk / "game2", common::access_read_write, Disposition::open_existing, ec);
  ASSERT_TRUE(file.valid()) << ec.message();
  EXPECT_EQ(read_text(disk / "game2"), before);
  // Exactly one file sits in deleteme, because the failed attempts earlier left none there.
  EXPECT_EQ(files_in(disk / "deleteme").size(), 1u);
}

// Opening for reading needs no write access, so a running program is opened in place.
TEST_F(MoveAsideTest, ReadingARunningProgramMovesNothing) {
  const fs::path exe = dir_ / "game";
  testing_support::BusyProgram program(exe);
  ASSERT_TRUE(program.busy());
  boost::system::error_code ec;
  auto file =
      common::create_file_move_aside(exe, common::access_read, Disposition::open_existing, ec);
  EXPECT_TRUE(file.valid());
  EXPECT_FALSE(fs::exists(common::deleteme_dir()));
}

TEST_F(MoveAsideTest, ReadOnlyFileIsMovedAsideForWriting) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files without refusal";
  const fs::path path = dir_ / "readonly.dat";
  write_text(path, "content");
  ::chmod(path.c_str(), 0444);
  boost::system::error_code ec;
  // With mode 0444, opening for writing is refused, so the old file goes to deleteme and a copy
  // with the same content takes its name.
  auto file =
      common::create_file_move_aside(path, common::access_read_write, Disposition::open_always, ec);
  ASSERT_TRUE(file.valid()) << ec.message();
  EXPECT_EQ(read_text(path), "content");
  EXPECT_EQ(files_in(common::deleteme_dir()).size(), 1u);
}

TEST(FileHandleTest, ExactReadsAndWrites) {
  TempDir dir;
  boost::system::error_code ec;
  auto file =
      common::open_file(dir / "f", common::access_read_write, Disposition::create_always, ec);
  ASSERT_TRUE(file.valid());
  // Zero-length writes and reads succeed.
  EXPECT_TRUE(file.write_all("", 0, ec));
  ASSERT_TRUE(file.write_all("0123456789", 10, ec));
  ::lseek(file.get(), 0, SEEK_SET);
  char buffer[16] = {};
  EXPECT_TRUE(file.read_exactly(buffer, 0, ec));
  EXPECT_TRUE(file.read_exactly(buffer, 4, ec));
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // End of file before n bytes: false, and the caller's error stays clear.
  EXPECT_FALSE(file.read_exactly(buffer, 10, ec));
  EXPECT_FALSE(ec);

  // After the move only the target holds the descriptor; the source reports invalid.
  common::FileHandle moved = std::move(file);
  EXPECT_FALSE(file.valid());
  EXPECT_TRUE(moved.valid());

  common::FileHandle bad;
  // A default-built handle holds no descriptor, and using it reports the invalid-handle value.
  EXPECT_FALSE(bad.read_exactly(buffer, 1, ec));
  EXPECT_EQ(ec.value(), common::win_invalid_handle);
}

TEST(ParentDirectoriesTest, Cases) {
  TempDir dir;
  write_text(dir / "plainfile", "x");
  struct Case {
    std::string path;
    bool ok;
    int value;
  };
  const std::string root = dir.path().string();
  // Backslashes count as separators, and a folder that already exists is no failure. A path
  // starting with a backslash fails as path not found, and so does a plain file standing where a
  // folder is needed. Only the folders are made, never the final name.
  const Case cases[] = {
      {root + "/a/b/c/file.txt", true, 0},
      {root + "/a/b/c/file.txt", true, 0},  // exists already
      {root + "\\d\\e/f\\file.txt", true, 0},
      {root + "/g/", true, 0},
      {"\\lead/file", false, common::win_path_not_found},
      {root + "/plainfile/sub/file", false, common::win_path_not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    boost::system::error_code ec;
    const auto step = common::create_parent_directories(c.path, ec);
    // An empty optional means success; otherwise it names the step that failed.
    EXPECT_EQ(!step.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(*step, "dir.create");
      EXPECT_EQ(ec.value(), c.value);
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_FALSE(fs::exists(dir / "a/b/c/file.txt"));
  EXPECT_TRUE(fs::is_directory(dir / "d/e/f"));
  EXPECT_TRUE(fs::is_directory(dir / "g"));
}

TEST(ResolveInsideTest, Cases) {
  const fs::path root = "/games/root";
  struct Case {
    std::string page_path;
    const char* expected;  // nullptr: refused
    int value;
  };
  // Page paths are joined onto root after backslashes, dot segments and doubled slashes are
  // normalized, and a trailing slash is kept. A path that climbs above root, is absolute, carries
  // a drive letter or holds an embedded NUL is refused as a bad path name; an empty one fails as
  // path not found.
  const Case cases[] = {
      {"data/file.txt", "/games/root/data/file.txt", 0},
      {"data\\sub\\file.txt", "/games/root/data/sub/file.txt", 0},
      {"./a/../b", "/games/root/b", 0},
      {"a//b", "/games/root/a/b", 0},
      {"dir/", "/games/root/dir/", 0},
      {"..", nullptr, common::win_bad_pathname},
      {"a/../../etc/passwd", nullptr, common::win_bad_pathname},
      {"..\\..\\x", nullptr, common::win_bad_pathname},
      {"/etc/passwd", nullptr, common::win_bad_pathname},
      {"\\etc\\passwd", nullptr, common::win_bad_pathname},
      {"C:\\Windows", nullptr, common::win_bad_pathname},
      {std::string("a\0b", 3), nullptr, common::win_bad_pathname},
      {"", nullptr, common::win_path_not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page_path);
    boost::system::error_code ec;
    const auto out = common::resolve_inside(root, c.page_path, ec);
    if (c.expected) {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->string(), c.expected);
    } else {
      EXPECT_FALSE(out.has_value());
      EXPECT_EQ(ec.value(), c.value);
    }
  }
}

TEST(AtomicFileTest, CommitReplacesAndDiscardKeepsOldContent) {
  TempDir dir;
  const fs::path target = dir / "target.bin";
  write_text(target, "old");
  ::chmod(target.c_str(), 0755);
  {
    // Writes go to a temporary beside the target, so dropping the object uncommitted leaves the
    // target as it was and removes the temporary, as the count below shows.
    common::AtomicFile file;
    boost::system::error_code ec;
    ASSERT_TRUE(file.open(target, ec));
    ASSERT_TRUE(file.handle().write_all("half", 4, ec));
    // Dropped without commit: as a failure or a crash would leave it.
  }
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(files_in(dir.path()).size(), 1u);

  boost::system::error_code ec;
  ASSERT_TRUE(common::write_file_atomic(target, "new content", 11, ec));
  EXPECT_EQ(read_text(target), "new content");
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The replacement keeps the target's permission bits, here 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(files_in(dir.path()).size(), 1u);

  // A missing parent folder fails, and nothing is created.
  EXPECT_FALSE(common::write_file_atomic(dir / "missing/x", "x", 1, ec));
  EXPECT_EQ(ec.value(), common::win_path_not_found);
}

// Renaming a new file over a running program works where writing into it would not; the program
// keeps its old file.
TEST(AtomicFileTest, ReplacesARunningProgram) {
  TempDir dir;
  const fs::path exe = dir / "game";
  testing_support::BusyProgram program(exe);
  ASSERT_TRUE(program.busy());
  boost::system::error_code ec;
  ASSERT_TRUE(common::write_file_atomic(exe, "#!/bin/sh\n", 10, ec)) << ec.message();
  EXPECT_TRUE(program.running());
  EXPECT_EQ(read_text(exe), "#!/bin/sh\n");
}

// A game root with a folder link leading out of it ("out"), one that climbs out relatively
// ("up") and one that stays inside ("in").
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "inside");
    write_text(outside / "victim.txt", "outside");
    fs::create_directories(outside / "sub");
    fs::create_directory_symlink(outside, root / "out");
    fs::create_directory_symlink("../outside", root / "up");
    fs::create_directory_symlink("inside", root / "in");
    fs::create_directory_symlink("in", root / "in2");     // a link to a link inside
    fs::create_directory_symlink("loop", root / "loop");  // resolves to nothing
    common::set_deleteme_dir(root / "deleteme");
    boost::system::error_code ec;
    // Every *_beneath call takes this descriptor, and paths are taken relative to it.
    root_fd = common::open_root(root, ec);
    ASSERT_TRUE(root_fd.valid()) << ec.message();
  }

  // Snapshots every entry below outside with its content, so a test can show that nothing there
  // was created, changed or removed.
  std::set<std::string> outside_listing() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(outside))
      out.insert(fs::relative(e.path(), outside).string() + ":" +
                 (e.is_directory() ? std::string("/") : read_text(e.path())));
    return out;
  }

  TempDir dir;
  fs::path root = dir / "root";
  fs::path outside = dir / "outside";
  common::FileHandle root_fd;
};

TEST_F(BeneathTest, EveryWayOutFailsWith161AndInsideLinksWork) {
  using Op = std::function<int(int root, const fs::path& rel)>;  // the error value, 0 on success
  // Folds an outcome into one int, 0 on success and else the error value, so every case is
  // compared the same way.
  const auto value = [](bool ok, const boost::system::error_code& ec) {
    return ok ? 0 : ec.value();
  };
  struct Case {
    const char* what;
    Op op;
  };
  // Each operation is tried through every route out of the root and through routes that stay
  // inside.
  const std::vector<Case> cases = {
      {"open_beneath create",
       [&](int r, const fs::path& rel) {
         boost::system::error_code ec;
         return value(common::open_beneath(r, rel / "new.txt", O_WRONLY | O_CREAT, ec).valid(), ec);
       }},
      {"open_beneath read",
       [&](int r, const fs::path& rel) {
         boost::system::error_code ec;
         return value(common::open_beneath(r, rel / "victim.txt", O_RDONLY, ec).valid(), ec);
       }},
      {"create_directories_beneath",
       [&](int r, const fs::path& rel) {
         boost::system::error_code ec;
         return value(!common::create_directories_beneath(r, rel / "a/b", true, ec), ec);
       }},
      {"open_parent_beneath",
       [&](int r, const fs::path& rel) {
         boost::system::error_code ec;
         return value(common::open_parent_beneath(r, rel / "victim.txt", ec).has_value(), ec);
       }},
      {"atomic write",
       [&](int r, const fs::path& rel) {
         boost::system::error_code ec;
         return value(common::write_file_atomic_beneath(r, rel / "victim.txt", "new", 3, ec), ec);
       }},
      {"move-aside open",
       [&](int r, const fs::path& rel) {
         boost::system::error_code ec;
         return value(
             common::create_file_move_aside_beneath(r, rel / "victim.txt", common::access_write,
                                                    Disposition::create_always, ec)
                 .valid(),
             ec);
       }},
  };
  const auto before = outside_listing();
  // openat2 where the kernel has it, then the step-by-step walk that stands in without it.
  for (const bool walk : {false, true}) {
    // force_beneath_walk(true) selects the step-by-step walk even where openat2 exists, and
    // beneath_uses_openat2 confirms which route is in use.
    common::force_beneath_walk(walk);
    EXPECT_EQ(common::beneath_uses_openat2(), !walk);
    for (const auto& c : cases) {
      // Absolute links, relative links that climb out, .. through a folder or a link, and a
      // leading .. must all fail as a bad path name; the self-loop gives invalid name instead.
      for (const char* link : {"out", "up", "in/../out", "inside/../../outside", "../outside",
                               "inside/../in/../../outside", "loop"}) {
        SCOPED_TRACE(std::string(c.what) + " via " + link + (walk ? " (walk)" : " (openat2)"));
        const int expected =
            std::string(link) == "loop" ? common::win_invalid_name : common::win_bad_pathname;
        EXPECT_EQ(c.op(root_fd.get(), link), expected);
        EXPECT_EQ(outside_listing(), before);
      }
      for (const char* link : {"in", "inside/../in", "in2", "in/sub/.."}) {
        SCOPED_TRACE(std::string(c.what) + " via " + link + (walk ? " (walk)" : " (openat2)"));
        // Reset before each case: in/sub/.. needs inside/sub, and the write cases change or
        // replace victim.txt.
        fs::create_directories(root / "inside/sub");
        write_text(root / "inside/victim.txt", "inside");
        EXPECT_EQ(c.op(root_fd.get(), link), 0);
      }
    }
  }
  // Restores the default so later tests use openat2 where the kernel has it.
  common::force_beneath_walk(false);
  EXPECT_EQ(read_text(outside / "victim.txt"), "outside");
}

// The last component a link: followed while it stays inside, refused (161) when it leads out,
// by openat2 and by the walk alike; a link that dangles inside is created through.
TEST_F(BeneathTest, LastComponentLinksStayInside) {
  fs::create_symlink(outside / "victim.txt", root / "abs");
  fs::create_symlink("../outside/victim.txt", root / "climb");
  fs::create_symlink("inside/target.txt", root / "dangling");
  fs::create_symlink("victim.txt", root / "inside/near");
  write_text(root / "inside/victim.txt", "inside");
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    common::force_beneath_walk(walk);
    boost::system::error_code ec;
    // Last-component links that lead out are refused for reading and for truncating writes alike,
    // and outside stays unchanged, as the final check shows.
    for (const char* name : {"abs", "climb", "inside/../abs"}) {
      EXPECT_FALSE(common::open_beneath(root_fd.get(), name, O_RDONLY, ec).valid()) << name;
      EXPECT_EQ(ec.value(), common::win_bad_pathname) << name;
      EXPECT_FALSE(common::open_beneath(root_fd.get(), name, O_WRONLY | O_TRUNC, ec).valid());
    }
    common::FileHandle near = common::open_beneath(root_fd.get(), "inside/near", O_RDONLY, ec);
    ASSERT_TRUE(near.valid()) << ec.message();
    char text[6] = {};
    EXPECT_TRUE(near.read_exactly(text, 6, ec));
    EXPECT_EQ(std::string(text, 6), "inside");
    // The dangling link's target must be absent, so that the O_CREAT open below creates it through
    // the link.
    fs::remove(root / "inside/target.txt");
    EXPECT_TRUE(common::open_beneath(root_fd.get(), "dangling", O_WRONLY | O_CREAT, ec).valid())
        << ec.message();
    EXPECT_TRUE(fs::is_regular_file(root / "inside/target.txt"));
    // O_CREAT | O_EXCL meets the link itself, as the kernel does.
    EXPECT_FALSE(
        common::open_beneath(root_fd.get(), "dangling", O_WRONLY | O_CREAT | O_EXCL, ec).valid());
    EXPECT_EQ(ec.value(), common::win_file_exists);
  }
  common::force_beneath_walk(false);
  EXPECT_EQ(read_text(outside / "victim.txt"), "outside");
}

TEST_F(BeneathTest, MissingNamesKeepTheirValues) {
  boost::system::error_code ec;
  // A missing last name gives file not found, and a missing folder on the way gives path not
  // found, as by plain path.
  EXPECT_FALSE(common::open_beneath(root_fd.get(), "inside/missing", O_RDONLY, ec).valid());
  EXPECT_EQ(ec.value(), common::win_file_not_found);
  EXPECT_FALSE(common::open_beneath(root_fd.get(), "nowhere/missing", O_RDONLY, ec).valid());
  EXPECT_EQ(ec.value(), common::win_path_not_found);
  EXPECT_FALSE(common::write_file_atomic_beneath(root_fd.get(), "nowhere/x", "x", 1, ec));
  EXPECT_EQ(ec.value(), common::win_path_not_found);
  EXPECT_FALSE(common::write_file_atomic_beneath(root_fd.get(), "inside", "x", 1, ec));
  EXPECT_EQ(ec.value(), common::win_access_denied);  // a folder as target
}

TEST_F(BeneathTest, RunningProgramIsMovedAsideBeneathTheRoot) {
  // The program runs from inside/game but is reached through the in link, so move-aside follows
  // links that stay inside.
  const fs::path exe = root / "inside/game";
  testing_support::BusyProgram program(exe);
  ASSERT_TRUE(program.busy());
  boost::system::error_code ec;
  common::FileHandle file = common::create_file_move_aside_beneath(
      root_fd.get(), "in/game", common::access_write, Disposition::create_always, ec);
  ASSERT_TRUE(file.valid()) << ec.message();
  EXPECT_TRUE(program.running());
  ASSERT_TRUE(file.write_all("new", 3, ec));
  file.close();
  EXPECT_EQ(read_text(exe), "new");
  // deleteme lies under root here, as SetUp set it.
  EXPECT_EQ(files_in(root / "deleteme").size(), 1u);
}

TEST(AtomicFileTest, TemporaryNameIsShortWhateverTheTarget) {
  TempDir dir;
  // Target names up to 255 bytes, the usual Linux name limit, must leave the temporary's length
  // unchanged.
  for (const std::size_t length : {1, 200, 229, 230, 255}) {
    const std::string name(length, 'x');
    SCOPED_TRACE(length);
    common::AtomicFile file;
    boost::system::error_code ec;
    ASSERT_TRUE(file.open(dir / name, ec)) << ec.message();
    EXPECT_EQ(file.temp_name().size(), common::kAtomicTempNameLength);
    // The name starts with .~, then the pid padded with zeros to ten digits, then a dash; for pid
    // 4321 that is .~0000004321-.
    EXPECT_EQ(
        file.temp_name().rfind(".~" + std::string(10 - std::to_string(::getpid()).size(), '0') +
                                   std::to_string(::getpid()) + "-",
                               0),
        0u)
        << file.temp_name();
    ASSERT_TRUE(file.handle().write_all("data", 4, ec));
    ASSERT_TRUE(file.commit(ec)) << ec.message();
    EXPECT_EQ(read_text(dir / name), "data");
  }
  // Five targets remain and no temporary.
  EXPECT_EQ(files_in(dir.path()).size(), 5u);
}

// The temporary at path opened and its OFD write lock taken, as a living writer holds it.
common::FileHandle held_temporary(const fs::path& path) {
  common::FileHandle file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // An OFD lock is tied to this open file description and lasts while the handle is open; l_len
  // left at 0 covers the whole file.
  EXPECT_EQ(::fcntl(file.get(), F_OFD_SETLK, &lock), 0) << path;
  return file;
}

TEST(AtomicFileTest, TemporariesOfDeadWritersGoAtTheNextWrite) {
  TempDir dir;
  // A pid that is gone: a child that has exited and been reaped.
  const pid_t ended = testing_support::ended_pid();
  ASSERT_GT(ended, 0);
  // The pids in the names are 32-bit unsigned values.
  const auto dead = static_cast<std::uint32_t>(ended);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto parent = static_cast<std::uint32_t>(::getppid());  // alive while we run
  struct Case {
    std::string name;
    bool removed;
    bool held = false;  // its writer lives: it holds the temporary's lock
  } cases[] = {
      {common::atomic_temp_name(dead, 0x1234, 1), true},
      {common::atomic_temp_name(dead, 0, 0xffffffff), true},
      {common::atomic_temp_name(parent, 0x1234, 1), false, true},  // a living writer
      {common::atomic_temp_name(dead, 0x1234, 2), false,
       true},                                               // the same, pid seen from elsewhere
      {common::atomic_temp_name(self, 0, 7) + "x", false},  // not the pattern
      {".~" + std::to_string(dead) + "-1-1.tmp", false},    // not the pattern
      {"game.tmp", false},
  };
  // The held temporaries stay locked until locks goes out of scope at the end of the test, so they
  // stay held through the sweep.
  std::vector<common::FileHandle> locks;
  for (const auto& c : cases) {
    write_text(dir / c.name, "left over");
    if (c.held) locks.push_back(held_temporary(dir / c.name));
  }
  boost::system::error_code ec;
  // The write sweeps the folder. Only names that match the pattern and have no live writer go; a
  // held one stays even under the dead pid, and look-alike names are left alone.
  ASSERT_TRUE(common::write_file_atomic(dir / "target", "new", 3, ec));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;

  // A temporary of this very process (the same pid, another run's tag) is a dead one's too,
  // unless it is this process's own: an open AtomicFile's temporary survives a sweep.
  TempDir second;
  common::AtomicFile open_file;
  ASSERT_TRUE(open_file.open(second / "busy", ec));
  // The tag is the eight hex digits after .~, the ten-digit pid and the dash, so it starts at
  // offset 13 (2 + 10 + 1).
  const auto tag =
      static_cast<std::uint32_t>(std::stoul(open_file.temp_name().substr(13, 8), nullptr, 16));
  // The same pid with a different tag counts as left over from an earlier process with that pid,
  // so it is stale.
  const std::string reused = common::atomic_temp_name(self, tag ^ 1, 5);
  write_text(second / reused, "left over");
  const common::FileHandle folder(
      ::open(second.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Exactly one removal, the reused name; the temporary of the open AtomicFile stays.
  EXPECT_EQ(common::remove_stale_temporaries(folder.get()), 1u);
  EXPECT_FALSE(fs::exists(second / reused));
  EXPECT_TRUE(fs::exists(second / open_file.temp_name()));
}

// A writer in another process holds its temporary while this process sweeps the folder: the live
// one survives whatever pid its name carries (as a writer in another pid namespace names itself
// with a pid this process cannot see), the one whose writer has ended goes. As root, the same
// with a real writer in a new pid namespace (unshare(CLONE_NEWPID)).
TEST(AtomicFileTest, SweepSparesLiveWritersOfOtherProcessesAndNamespaces) {
  for (const bool namespaced : {false, true}) {
    SCOPED_TRACE(namespaced ? "writer in a new pid namespace" : "writer in another process");
    if (namespaced && ::geteuid() != 0) {
      std::printf("not root: no writer in a new pid namespace (the other process case ran)\n");
      continue;
    }
    TempDir dir;
    const pid_t gone = testing_support::ended_pid();
    ASSERT_GT(gone, 0);
    // ready carries the temporary's name from the writer to the test; closing finish tells the
    // writer to exit.
    int ready[2];
    int finish[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(finish, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(finish[1]);  // the test's close of its end is the sign to stop
      // The writer: in its own pid namespace (as pid 1 of it) or as a process whose name for
      // itself is a pid this test's process cannot see.
      pid_t writer = 0;
      if (namespaced) {
        // After unshare only children enter the new namespace, so the writer is forked and becomes
        // its pid 1, while this process waits and passes on the writer's exit status.
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(3);
        writer = ::fork();
        if (writer < 0) ::_exit(3);
        if (writer > 0) {
          int status = 0;
          ::waitpid(writer, &status, 0);
          ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
        }
      }
      std::string name;
      common::FileHandle file;
      boost::system::error_code ec;
      common::AtomicFile atomic;
      if (namespaced) {
        // Inside the namespace, the AtomicFile names its temporary with a pid that the test's
        // process cannot see.
        if (!atomic.open(dir / "target", ec)) ::_exit(5);
        name = atomic.temp_name();
      } else {
        // Outside the namespace, the name carries an ended pid while the lock on the file is live.
        name = common::atomic_temp_name(static_cast<std::uint32_t>(gone), 0x5eed, 1);
        file = common::FileHandle(::open((dir / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // A failed lock exits with 6, so the parent's exit-status check catches it.
        if (::fcntl(file.get(), F_OFD_SETLK, &lock) != 0) ::_exit(6);
      }
      name += "\n";
      if (::write(ready[1], name.data(), name.size()) != static_cast<ssize_t>(name.size()))
        ::_exit(7);
      char byte = 0;
      (void)!::read(finish[0], &byte, 1);
      ::_exit(0);  // the lock goes with the process; the temporary stays behind
    }
    ::close(ready[1]);
    ::close(finish[0]);
    // Read up to the newline; an empty name means the child exited before writing it.
    std::string name;
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') name += c;
    ::close(ready[0]);
    ASSERT_FALSE(name.empty()) << "the writer did not start";
    ASSERT_TRUE(fs::exists(dir / name));

    const common::FileHandle folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // While the writer holds its lock, the sweep removes nothing.
    EXPECT_EQ(common::remove_stale_temporaries(folder.get()), 0u);
    EXPECT_TRUE(fs::exists(dir / name)) << "a live writer's temporary was removed";

    ::close(finish[1]);  // the writer ends
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The writer's exit released its lock, so the same sweep now removes exactly that temporary.
    EXPECT_EQ(common::remove_stale_temporaries(folder.get()), 1u);
    EXPECT_FALSE(fs::exists(dir / name)) << "a dead writer's temporary was left";
  }
}

}  // namespace
