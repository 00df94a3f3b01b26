// Every writer of the launcher against a game root that holds folder links leading outside it:
// the page's file functions, download targets, patch items, torrent resume data and
// patch-apply's --root. Each must fail with 161 and leave everything outside as it was, also
// while a link is flipped between an inside and an outside folder under running writes; and
// each writes a target whose name is as long as a name can be.

#include "api/download.hpp"
#include "api/file_api.hpp"
#include "common/atomic_file.hpp"
#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"
#include "common/game_paths.hpp"
#include "patch/patcher_impl.hpp"
#include "torrent/client_impl.hpp"

#include "support.hpp"

#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

namespace patch_test {
namespace {

// "" when f returned, else the failure as the page sees it ("step:category:value").
std::string failure(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return patch::error_text(e);
  }
}

// Every entry under dir with its content ("/" for a folder, "-> x" for a link).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_symlink())
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[name] = "/";
    else
      out[name] = read_file(e.path());
  }
  return out;
}

// Installs a seccomp filter on this process that answers every openat2 with the errno refusal
// and lets everything else through (no_new_privs first, so no privilege is needed).
bool deny_openat2(int refusal) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{};
  program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
  program.filter = filter;
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

api::DownloadManager::Hooks quiet_hooks() {
  api::DownloadManager::Hooks hooks;
  hooks.post_to_ui = [](std::function<void()>) {};  // no answer is awaited here
  return hooks;
}

class Confinement : public ::testing::Test {
 public:
  Confinement() {
    fs::create_directories(root / "inside");
    write_file(outside / "victim.txt", "outside");
    write_file(outside / "old.bin", old_data);
    fs::create_directories(outside / "sub");
    fs::create_directory_symlink(outside, root / "link");      // absolute
    fs::create_directory_symlink("../outside", root / "rel");  // relative, climbs out
    fs::create_directory_symlink("inside", root / "in");       // stays inside: allowed
    common::set_deleteme_dir(root / "deleteme");
  }

  void every_writer_refuses_a_folder_link_leading_out();

  // Applies one item named name with data; "" or the item's error text.
  std::string item(const std::string& name, const std::string& data) {
    const fs::path archive = make_archive(work, "p.zip", {{name, data}});
    patch::PatcherImpl patcher(root);
    patcher.open(archive);
    return failure([&] { patcher.process(0); });
  }

  TempDir work;
  fs::path root = work / "game";
  fs::path outside = work / "outside";
  const std::string old_data = sample(3000, 1);
  const std::string new_data = sample(3100, 2);
};

// Runs every writer through the links leading out (each must fail as listed and change nothing
// outside), then through the link that stays inside (each must work).
void Confinement::every_writer_refuses_a_folder_link_leading_out() {
  const std::string diff = make_bsdiff(work, old_data, new_data);
  const std::string bz = bzip2("content");
  const std::string lz = lzma2_p(work, "content");
  struct Case {
    std::string what;
    std::function<std::string(Confinement&, const std::string& link)> run;
    std::string error;
  };
  const auto patch_item = [](std::string name, std::string data) {
    return
        [name, data](Confinement& t, const std::string& link) { return t.item(link + name, data); };
  };
  const std::vector<Case> cases = {
      {"file.write",
       [](Confinement& t, const std::string& link) {
         return failure([&] { api::file_write(t.root, link + "/x.txt", u"x"); });
       },
       "file_write:system:161"},
      {"file.write deeper",
       [](Confinement& t, const std::string& link) {
         return failure([&] { api::file_write(t.root, link + "/new/x.txt", u"x"); });
       },
       "file_write:system:161"},
      {"file.remove",
       [](Confinement& t, const std::string& link) {
         return failure([&] { api::file_remove(t.root, link + "/victim.txt"); });
       },
       ":system:161"},
      {"download_to target",
       [](Confinement& t, const std::string& link) {
         api::DownloadManager downloads(quiet_hooks());
         return failure([&] {
           downloads.start("http://127.0.0.1:9/x", t.root, link + "/victim.txt",
                           [](const boost::system::error_code&) {});
         });
       },
       "file.open:system:161"},
      {"raw item", patch_item("/victim.txt.raw", "new"), "file.open:system:161"},
      {"raw item, new folder", patch_item("/new/x.txt.raw", "new"), "dir.create:system:161"},
      {"bz2 item", patch_item("/victim.txt.bz2", bz), "file.open:system:161"},
      {"lzma2_p item", patch_item("/victim.txt.lzma2_p", lz), "file.open:system:161"},
      {"bsdiff item", patch_item("/old.bin.bsdiff", diff), "old.read:system:161"},
      {"bsdiff_crc item", patch_item("/old.bin.bsdiff_crc", diff + crc(old_data)),
       "old.read:system:161"},
      {"bsdiff_crc2 item", patch_item("/old.bin.bsdiff_crc2", diff + crc(new_data) + crc(old_data)),
       "old.read:system:161"},
      {"file delete item", patch_item("/victim.txt.delete", ""), "file.delete:system:161"},
      {"folder delete item", patch_item("/sub/.delete", ""), "dir.delete:system:161"},
      {"folder item", patch_item("/made/", ""), "dir.create:system:161"},
      {"torrent resume data",
       [](Confinement& t, const std::string& link) {
         torrent::ClientImpl::Options options;
         options.listen_address = "127.0.0.1";
         torrent::ClientImpl client(t.root, 1, 0, options);
         const std::u16string name = common::utf8_to_utf16(link + "/game.resume");
         return failure([&] { client.save_resume_data(0, name); });
       },
       "save_resume_data:system:161"},
  };
  const auto before = snapshot(outside);
  for (const std::string link : {"link", "rel"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + " through " + link);
      EXPECT_EQ(c.run(*this, link), c.error);
      EXPECT_EQ(snapshot(outside), before);
    }
  }
  // The same writers through a link that stays inside work as before.
  write_file(root / "inside/old.bin", old_data);
  write_file(root / "inside/victim.txt", "inside");
  EXPECT_EQ(item("in/old.bin.bsdiff", diff), "");
  EXPECT_EQ(read_file(root / "inside/old.bin"), new_data);
  EXPECT_EQ(item("in/victim.txt.raw", "patched"), "");
  EXPECT_EQ(read_file(root / "inside/victim.txt"), "patched");
  EXPECT_EQ(failure([&] { api::file_write(root, "in/page.txt", u"page"); }), "");
  EXPECT_EQ(read_file(root / "inside/page.txt"), "page");
}

TEST_F(Confinement, EveryWriterRefusesAFolderLinkLeadingOut) {
  every_writer_refuses_a_folder_link_leading_out();
}

// The same writers where openat2 cannot be used: first with the walk forced in this process,
// then in child processes under a seccomp filter that answers openat2 with ENOSYS (a kernel
// before 5.6, some container runtimes) and with EPERM (older container profiles). The walk
// stands in with the same refusals, and patch items still apply.
TEST_F(Confinement, EveryWriterRefusesAFolderLinkLeadingOutWithoutOpenat2) {
  common::force_beneath_walk(true);
  every_writer_refuses_a_folder_link_leading_out();
  common::force_beneath_walk(false);

  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is a fresh run of this test
  for (const int refusal : {ENOSYS, EPERM}) {
    SCOPED_TRACE(refusal == ENOSYS ? "ENOSYS" : "EPERM");
    EXPECT_EXIT(
        {
          if (!deny_openat2(refusal)) {
            std::fprintf(stderr, "the seccomp filter could not be installed\n");
            std::_Exit(3);
          }
          common::force_beneath_walk(false);  // probe again, under the filter
          if (common::beneath_uses_openat2()) {
            std::fprintf(stderr, "openat2 is still taken as usable\n");
            std::_Exit(2);
          }
          every_writer_refuses_a_folder_link_leading_out();
          const bool failed = ::testing::Test::HasFailure();
          std::error_code ec;
          fs::remove_all(work.path(), ec);  // the child's own fixture folder
          std::_Exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(Confinement, PatchApplyHoldsItsRootOpen) {
  // The root named on the command line is itself a link: it is followed once, then every item
  // stays beneath the folder it led to.
  fs::create_directory_symlink(root, work / "root-link");
  const fs::path archive =
      make_archive(work, "p.zip", {{"inside/a.txt.raw", "A"}, {"link/victim.txt.raw", "B"}});
  const std::string out = (work / "out.txt").string();
  const int status =
      run({"sh", "-c",
           "'" LAUNCHER_BIN_DIR "/patch-apply' '" + archive.string() + "' --json --root '" +
               (work / "root-link").string() + "' > '" + out + "' 2>/dev/null"});
  EXPECT_EQ(status, 3);  // some item failed
  EXPECT_EQ(read_file(root / "inside/a.txt"), "A");
  EXPECT_EQ(read_file(outside / "victim.txt"), "outside");
  EXPECT_NE(read_file(out).find("\"error_text\": \"file.open:system:161\""), std::string::npos)
      << read_file(out);
}

// One thread keeps replacing the link "flip" by one to an inside folder or one to the outside
// folder while writers run through it: whatever the timing, nothing may land outside.
TEST_F(Confinement, AFlippingLinkNeverLetsAByteOut) {
  fs::create_directory_symlink("inside", root / "flip");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const fs::path tmp = root / "flip.new";
    for (unsigned i = 0; !stop.load(); ++i) {
      ::unlink(tmp.c_str());
      const std::string target = (i % 2) ? outside.string() : std::string("inside");
      if (::symlink(target.c_str(), tmp.c_str()) != 0) break;
      ::rename(tmp.c_str(), (root / "flip").c_str());
    }
  });
  const fs::path archive = make_archive(work, "p.zip",
                                        {{"flip/raw.txt.raw", "raw"},
                                         {"flip/bz.txt.bz2", bzip2("bz")},
                                         {"flip/victim.txt.delete", ""}});
  patch::PatcherImpl patcher(root);
  ASSERT_EQ(patcher.open(archive), 3);
  int succeeded = 0;
  for (int i = 0; i < 300; ++i) {
    for (int k = 0; k < 3; ++k) succeeded += failure([&] { patcher.process(k); }).empty();
    succeeded += failure([&] { api::file_write(root, "flip/page.txt", u"page"); }).empty();
    write_file(root / "inside/victim.txt", "x");  // for the delete item again
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(read_file(outside / "victim.txt"), "outside");
  EXPECT_EQ(snapshot(outside).size(), 3u);  // victim.txt, old.bin, sub
  EXPECT_GT(succeeded, 0);                  // the writes did run (through the inside folder)
}

TEST_F(Confinement, EveryWriterWritesTheLongestName) {
  const std::string name(255, 'n');  // NAME_MAX
  const std::string diff = make_bsdiff(work, old_data, new_data);
  write_file(root / "inside" / name, old_data);
  EXPECT_EQ(item("inside/" + name + ".bsdiff_crc2", diff + crc(new_data) + crc(old_data)), "");
  EXPECT_EQ(read_file(root / "inside" / name), new_data);
  EXPECT_EQ(item("a/" + name + ".raw", "raw"), "");
  EXPECT_EQ(read_file(root / "a" / name), "raw");
  EXPECT_EQ(item("b/" + name + ".bz2", bzip2("bz")), "");
  EXPECT_EQ(read_file(root / "b" / name), "bz");
  EXPECT_EQ(item("c/" + name + ".lzma2_p", lzma2_p(work, "lz")), "");
  EXPECT_EQ(read_file(root / "c" / name), "lz");
  EXPECT_EQ(failure([&] { api::file_write(root, "d/" + name, u"page"); }), "");
  EXPECT_EQ(read_file(root / "d" / name), "page");
  fs::create_directories(root / "e");
  {
    api::DownloadManager downloads(quiet_hooks());
    EXPECT_EQ(failure([&] {
                downloads.start("http://127.0.0.1:9/x", root, "e/" + name,
                                [](const boost::system::error_code&) {});
              }),
              "");
    downloads.shutdown();
  }
  EXPECT_TRUE(fs::exists(root / "e" / name));
  // The resume data writer of the torrent client.
  fs::create_directories(root / "f");
  boost::system::error_code ec;
  const common::FileHandle dir = common::open_root(root, ec);
  ASSERT_TRUE(dir.valid());
  ASSERT_TRUE(common::write_file_atomic_beneath(dir.get(), "f/" + name, "resume", 6, ec))
      << ec.message();
  EXPECT_EQ(read_file(root / "f" / name), "resume");
  for (const char* folder : {"a", "b", "c", "d", "f", "inside"})
    for (const auto& e : fs::directory_iterator(root / folder))
      EXPECT_EQ(e.path().filename().string().rfind(".~", 0), std::string::npos) << e.path();
}

}  // namespace
}  // namespace patch_test
