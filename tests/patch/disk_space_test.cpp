// patch.open refuses an archive whose items cannot fit on the game root's file system, before
// anything is written.
#include "patch/patcher_impl.hpp"

#include "support.hpp"
#include "testing/small_tmpfs.hpp"

#include <sys/statvfs.h>

namespace patch_test {
namespace {

constexpr std::size_t kMiB = 1u << 20;

// A 4 MiB tmpfs as the game root and an archive of a folder, a delete and three raw items of
// 1 MiB (3 MiB): refused at open with the sizes when an unrelated file leaves too little room;
// opened and applied when it fits. Folders and deletes need no room.
TEST(PatchDiskSpace, OpenRefusesWhatCannotFit) {
  struct Case {
    const char* what;
    std::size_t filler;
    bool refused;
  };
  const Case cases[] = {
      {"fits", 0, false},
      {"filler leaves 2 MiB", 2 * kMiB, true},
  };
  TempDir work;
  const fs::path archive = make_archive(work, "patch.zip",
                                        {{"data/", ""},
                                         {"old.txt.delete", ""},
                                         {"data/a.bin.raw", sample(kMiB, 1)},
                                         {"data/b.bin.raw", sample(kMiB, 2)},
                                         {"c.bin.raw", sample(kMiB, 3), "deflated"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir mount_point;
    const testing_support::TmpfsRun run =
        testing_support::run_on_small_tmpfs(mount_point.path(), 4 * kMiB, [&]() -> std::string {
          const fs::path root = mount_point.path();
          if (c.filler) write_file(root / "filler.bin", std::string(c.filler, 'x'));
          struct statvfs st {};
          if (::statvfs(root.c_str(), &st) != 0) return "statvfs failed";
          const std::uint64_t free = std::uint64_t{st.f_bavail} * st.f_frsize;
          patch::PatcherImpl patcher(root);
          int count = 0;
          try {
            count = patcher.open(archive);
          } catch (const std::exception& e) {
            const std::string wanted = "disk.space needed=" + std::to_string(3 * kMiB) +
                                       " free=" + std::to_string(free) + ":system:112";
            if (!c.refused) return "refused: " + patch::error_text(e);
            if (patch::error_text(e) != wanted)
              return "error " + patch::error_text(e) + ", wanted " + wanted;
            if (fs::exists(root / "data")) return "refused, yet data/ was made";
            return "";
          }
          if (c.refused) return "opened, wanted a refusal";
          for (int i = 0; i < count; ++i) {
            try {
              patcher.process(i);
            } catch (const std::exception& e) {
              if (i != 1) return "item " + std::to_string(i) + ": " + patch::error_text(e);
            }
          }
          if (read_file(root / "c.bin") != sample(kMiB, 3)) return "c.bin not written";
          return "";
        });
    if (!run.ran) GTEST_SKIP() << run.message;
    EXPECT_EQ(run.message, "");
  }
}

}  // namespace
}  // namespace patch_test
