// What a torrent must pass before libtorrent gets it: room on the game root's file system, and
// web seeds of http or https only.
#include "torrent/admission.hpp"
#include "torrent/fixture.hpp"
#include "testing/small_tmpfs.hpp"

#include <gtest/gtest.h>

#include <libtorrent/torrent_info.hpp>

#include <boost/system/system_error.hpp>

#include <sys/statvfs.h>

namespace torrent_test {
namespace {

namespace lt = libtorrent;

constexpr std::size_t kMiB = 1u << 20;

std::string refusal_text(std::uint64_t needed, std::uint64_t free) {
  return "disk.space needed=" + std::to_string(needed) + " free=" + std::to_string(free);
}

// A game root on a 4 MiB tmpfs and a torrent of three 1 MiB files (3 MiB): refused at add when
// the free space is less than what its files still need (files already there count as far as
// they go), with the sizes in the error; added otherwise.
TEST(TorrentDiskSpace, RefusedAtAddWhenItsFilesCannotFit) {
  struct Case {
    const char* what;
    std::size_t filler;     // an unrelated file in the root
    std::size_t present_a;  // bytes of top/a.bin already there
    std::uint64_t needed;   // 0: added
  };
  const Case cases[] = {
      {"empty root", 0, 0, 0},
      {"filler leaves 2 MiB", 2 * kMiB, 0, 3 * kMiB},
      {"a file already complete counts", kMiB, kMiB, 0},
      {"a file half there counts half", 2 * kMiB, kMiB / 2, 5 * kMiB / 2},
      {"a longer file counts as its wanted size", kMiB, 2 * kMiB, 2 * kMiB},
  };
  TempDir source;
  const fs::path torrent_file = source.path() / "t.torrent";
  make_torrent(source.path(), "top", {{"a.bin", kMiB}, {"b.bin", kMiB}, {"c.bin", kMiB}},
               torrent_file);
  const std::string torrent_bytes = read_file(torrent_file);
  const std::string a_bytes = read_file(source.path() / "top" / "a.bin");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir mount_point;
    const testing_support::TmpfsRun run =
        testing_support::run_on_small_tmpfs(mount_point.path(), 4 * kMiB, [&]() -> std::string {
          const fs::path root = mount_point.path();
          if (c.filler) write_file(root / "filler.bin", std::string(c.filler, 'x'));
          if (c.present_a) {
            fs::create_directories(root / "top");
            std::string a = a_bytes;
            a.resize(c.present_a, 'y');
            write_file(root / "top" / "a.bin", a);
          }
          struct statvfs st {};
          if (::statvfs(root.c_str(), &st) != 0) return "statvfs failed";
          const std::uint64_t free = std::uint64_t{st.f_bavail} * st.f_frsize;
          torrent::ClientImpl client(root, 0, 1, {false, "127.0.0.1"});
          try {
            client.add_torrent_data(std::vector<char>(torrent_bytes.begin(), torrent_bytes.end()),
                                    u"");
          } catch (const boost::system::system_error& e) {
            if (c.needed == 0) return std::string("refused: ") + e.what();
            const std::string expected = refusal_text(c.needed, free);
            if (std::string(e.what()).rfind(expected, 0) != 0)
              return "error text " + std::string(e.what()) + ", wanted " + expected;
            if (e.code().value() != 112 || std::string(e.code().category().name()) != "system")
              return "error code " + std::to_string(e.code().value());
            if (client.has_torrent()) return "refused, yet a torrent is held";
            return "";
          }
          if (c.needed != 0) return "added, wanted a refusal";
          return client.has_torrent() ? "" : "no torrent after add";
        });
    if (!run.ran) GTEST_SKIP() << run.message;
    EXPECT_EQ(run.message, "");
  }
}

// The arithmetic by itself: pad files and missing files.
TEST(TorrentDiskSpace, BytesToWriteCountsWhatIsMissing) {
  TempDir source;
  const fs::path torrent_file = source.path() / "t.torrent";
  make_torrent(source.path(), "top", {{"a.bin", 100000}, {"b.bin", 50000}}, torrent_file);
  const lt::torrent_info info(torrent_file.string());
  TempDir root;
  EXPECT_EQ(torrent::bytes_to_write(info, root.path()), 150000u);
  EXPECT_EQ(torrent::bytes_to_write(info, source.path()), 0u);
  fs::create_directories(root.path() / "top");
  write_file(root.path() / "top" / "b.bin", std::string(20000, 'z'));
  EXPECT_EQ(torrent::bytes_to_write(info, root.path()), 130000u);
}

}  // namespace
}  // namespace torrent_test
