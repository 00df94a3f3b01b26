// Page names stay inside the game root: every escape is refused with 161 before anything on
// disk is touched, and nothing outside the root changes.
#include "api/file_api.hpp"
#include "api/page_path.hpp"

#include "api_test_support.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace fs = std::filesystem;
using api_test::page_error;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

class PagePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(outside / "victim.txt", "keep");
    write_text(root / "sub" / "inner.txt", "inner");
    fs::create_directory_symlink("../outside", root / "out");
    fs::create_symlink("../outside/new.txt", root / "dangling");
    fs::create_directory_symlink("sub", root / "inlink");
  }

  // Everything outside the root, with contents.
  std::set<std::string> outside_state() const {
    std::set<std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) {
      state.insert(entry.path().string() + "=" +
                   (entry.is_regular_file() ? read_text(entry.path()) : std::string("/")));
    }
    return state;
  }

  TempDir base;
  fs::path root = base / "root";
  fs::path outside = base / "outside";
};

TEST_F(PagePathTest, EscapesAreRefusedForEveryFunction) {
  const auto before = outside_state();
  const std::string refused = "161";
  struct Case {
    std::string name;
    bool reads_refused;  // read, md5sum, find: links are followed, only the name is checked
  } cases[] = {
      {"../outside/victim.txt", true},
      {"..\\outside\\victim.txt", true},
      {"sub/../../outside/victim.txt", true},
      {"sub\\..\\..\\outside\\victim.txt", true},
      {"/etc/passwd", true},
      {"\\etc\\passwd", true},
      {"C:\\victim.txt", true},
      {"out/victim.txt", false},
      {"out/new.txt", false},
      {"out/newdir/x.txt", false},
      {"dangling", false},
      {"inlink/../../outside/victim.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_error([&] { api::file_write(root, c.name, u"owned"); }),
              "'file_write:system:161'");
    if (c.reads_refused) {
      EXPECT_EQ(page_error([&] { api::file_remove(root, c.name); }), "':system:161'");
      EXPECT_EQ(page_error([&] { api::file_read(root, c.name); }), "'file_read:system:161'");
      EXPECT_EQ(page_error([&] { api::file_md5sum(root, c.name); }), "'md5sum:system:161'");
      EXPECT_EQ(page_error([&] { api::file_find(root, c.name); }), "':system:161'");
    } else if (c.name.find('/') != std::string::npos) {
      // The folder above the name leads outside: removing is refused as well.
      EXPECT_EQ(page_error([&] { api::file_remove(root, c.name); }), "':system:161'");
    }
  }
  EXPECT_EQ(outside_state(), before);
}

TEST_F(PagePathTest, LinksInsideTheRootStayUsable) {
  // Reads are opened beneath the root too: a link leading out fails (161); reads and writes
  // through a link that stays inside work.
  EXPECT_EQ(page_error([&] { api::file_read(root, "out/victim.txt"); }), "'file_read:system:161'");
  EXPECT_EQ(page_error([&] { api::file_md5sum(root, "out/victim.txt"); }), "'md5sum:system:161'");
  api::file_write(root, "inlink/written.txt", u"ok");
  EXPECT_EQ(read_text(root / "sub" / "written.txt"), "ok");
  EXPECT_EQ(api::file_read(root, "inlink/written.txt"), u"ok");
  // Removing a link removes the link, never its target.
  api::file_remove(root, "dangling");
  api::file_remove(root, "out");
  EXPECT_FALSE(fs::is_symlink(root / "out"));
  EXPECT_EQ(read_text(outside / "victim.txt"), "keep");
  // ".." that stays inside is fine.
  EXPECT_EQ(api::file_read(root, "sub/../sub/inner.txt"), u"inner");
}

TEST_F(PagePathTest, EmptyNameIsPathNotFound) {
  EXPECT_EQ(page_error([&] { api::file_read(root, ""); }), "'file_read:system:3'");
  EXPECT_EQ(page_error([&] { api::file_find(root, ""); }), "':system:3'");
}

TEST(ResolveLinks, FollowsChainsAndStopsOnLoops) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_directory_symlink("a/b", dir / "l1");
  fs::create_symlink("l1", dir / "l2");
  fs::create_symlink("loop2", dir / "loop1");
  fs::create_symlink("loop1", dir / "loop2");
  const auto real = api::resolve_links(dir.path());
  ASSERT_TRUE(real);
  EXPECT_EQ(api::resolve_links(dir / "l2/missing/x"), *real / "a/b/missing/x");
  EXPECT_EQ(api::resolve_links(dir / "l2/../c"), *real / "a/c");
  EXPECT_EQ(api::resolve_links(dir / "loop1"), std::nullopt);
}

}  // namespace
