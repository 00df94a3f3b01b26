// Patch items: every kind applied through PatcherImpl, every failure step with its code, targets
// kept inside the game root, a failed item leaving the old content whole, and a running program
// replaced.

#include "patch/patcher_impl.hpp"

#include "common/text.hpp"
#include "support.hpp"

#include <boost/system/system_error.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace patch_test {
namespace {

// "" when the item applied, else the page's error text.
std::string process(patch::PatcherImpl& patcher, int index) {
  // The catch turns any std::exception into its text, so each test compares one string per item;
  // an index outside the items also comes back as text here rather than as a throw.
  try {
    patcher.process(index);
    return "";
  } catch (const std::exception& e) {
    return patch::error_text(e);
  }
}

// Every file and folder under dir, relative, sorted.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  // Folders get a trailing slash so an empty folder and a file of the same name differ, and the
  // std::set keeps the order fixed for EXPECT_EQ.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.insert(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  return out;
}

class PatchItems : public ::testing::Test {
 protected:
  // Members initialize in declaration order (work, then root as work / "game"), so the body can
  // create the root folder that every patcher in these tests is built on.
  PatchItems() { fs::create_directories(root); }

  // Builds the archive from entries and opens it with a fresh patcher.
  patch::PatcherImpl& open(const std::vector<Entry>& entries) {
    // Each call rebuilds patch.zip in work and replaces the patcher, so a reference returned by an
    // earlier open refers to a destroyed object after a second one.
    const fs::path archive = make_archive(work, "patch.zip", entries);
    patcher = std::make_unique<patch::PatcherImpl>(root);
    EXPECT_EQ(patcher->open(archive), static_cast<int>(entries.size()));
    return *patcher;
  }
  fs::path at(const std::string& name) const { return root / name; }

  TempDir work;
  // The root lies inside work, so TargetsStayInsideTheGameRoot can list work to see anything
  // written outside the root.
  fs::path root = work / "game";
  std::unique_ptr<patch::PatcherImpl> patcher;
};

TEST_F(PatchItems, EveryKindAppliesToItsTarget) {
  const std::string old1 = sample(40000, 11), new1 = sample(41000, 12);
  const std::string content = sample(20000, 13);
  // Three identical old files, because each bsdiff variant below replaces its own target with
  // new1.
  for (const char* name : {"old1.bin", "old2.bin", "old3.bin"}) write_file(at(name), old1);
  write_file(at("data/gone.bin"), "remove me");
  fs::create_directories(at("data/olddir"));
  const std::string diff = make_bsdiff(work, old1, new1);

  // Each name ends in its item kind and a trailing slash makes a folder; the third field is the
  // zip compression of the entry, so kinds are crossed with compressions. bsdiff_crc appends the
  // old file's crc, bsdiff_crc2 the new file's crc and then the old one's.
  const std::vector<Entry> entries = {
      {"data/a.txt.raw", content, "deflated"},
      {"data/b.bin.bz2", bzip2(content), "stored"},
      {"data/c.bin.lzma2_p", lzma2_p(work, content), "bzip2"},
      {"old1.bin.bsdiff", diff, "lzma"},
      {"old2.bin.bsdiff_crc", diff + crc(old1), "stored"},
      {"old3.bin.bsdiff_crc2", diff + crc(new1) + crc(old1), "deflated"},
      {"data/new/deeper/", ""},
      {"data/gone.bin.delete", ""},
      {"data/olddir/.delete", ""},
      {"dir\\back.txt.raw", "backslashes"},
      {"empty.raw", ""},
  };
  patch::PatcherImpl& p = open(entries);
  for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
    EXPECT_EQ(process(p, i), "") << entries[i].name;
    // name(i) gives back the entry's name exactly as stored, kind suffix and backslashes included,
    // converted to UTF-16.
    EXPECT_EQ(p.name(i), common::utf8_to_utf16(entries[i].name));
  }
  EXPECT_EQ(read_file(at("data/a.txt")), content);
  EXPECT_EQ(read_file(at("data/b.bin")), content);
  EXPECT_EQ(read_file(at("data/c.bin")), content);
  for (const char* name : {"old1.bin", "old2.bin", "old3.bin"})
    EXPECT_EQ(read_file(at(name)), new1) << name;
  EXPECT_TRUE(fs::is_directory(at("data/new/deeper")));
  EXPECT_FALSE(fs::exists(at("data/gone.bin")));
  EXPECT_FALSE(fs::exists(at("data/olddir")));
  EXPECT_EQ(read_file(at("dir/back.txt")), "backslashes");
  // "empty.raw" with no content still creates a zero-length file named "empty".
  EXPECT_TRUE(fs::exists(at("empty")));
  // Nothing but the targets: no temporary files left behind.
  EXPECT_EQ(listing(root),
            (std::set<std::string>{"data/", "data/a.txt", "data/b.bin", "data/c.bin", "data/new/",
                                   "data/new/deeper/", "dir/", "dir/back.txt", "empty", "old1.bin",
                                   "old2.bin", "old3.bin"}));
  // Applying the same item again gives the same result (raw) or fails on the new content.
  EXPECT_EQ(process(p, 0), "");
  // Index 7 is data/gone.bin.delete, whose file the first pass already removed.
  EXPECT_EQ(process(p, 7), "file.delete:system:2");
}

TEST_F(PatchItems, FailuresReportTheirStepAndLeaveTheTargetWhole) {
  const std::string old_content = "the installed content";
  const std::string other = sample(3000, 21);
  const std::string diff = make_bsdiff(work, old_content, other);
  const std::string good_bz2 = bzip2(other);
  const std::string good_lzma2 = lzma2_p(work, other);
  std::string corrupt_bz2 = good_bz2;
  corrupt_bz2[20] ^= 0x11;
  std::string corrupt_lzma2 = good_lzma2;
  corrupt_lzma2[1] = '\x07';  // no LZMA2 chunk starts with control byte 7
  struct Case {
    Entry entry;
    std::string expected;
  };
  // Each expected text is step:category:code; an expectation ending in ':' or '-' is checked as a
  // prefix only, for failures whose code or category is not fixed.
  const std::vector<Case> cases = {
      {{"", "x"}, "name.empty:system:0"},
      {{"data/c.txt", "x"}, "patch.ext:system:0"},
      {{"data/c", "x"}, "patch.ext:system:0"},
      {{"data/C.RAW", "x"}, "patch.ext:system:0"},
      {{"dir.old/file", "x"}, "patch.ext:system:0"},
      {{"full/.delete", ""}, "dir.delete:system:145"},
      {{"nodir/.delete", ""}, "dir.delete:system:2"},
      {{"missing.bin.delete", ""}, "file.delete:system:2"},
      {{"full.delete", ""}, "file.delete:system:5"},
      {{"missing.bin.bsdiff", diff}, "old.read:system:2"},
      {{"target.bin.bsdiff", "BSDIFF39"}, "bsdiff.signature:system:0"},
      {{"target.bin.bsdiff_crc", diff + crc("another old file")}, "bsdiff.crc_old:system:0"},
      {{"target.bin.bsdiff_crc2", diff + crc("not the new one") + crc(old_content)},
       "bsdiff.crc_new:"},
      {{"target.bin.bz2", good_bz2.substr(0, good_bz2.size() / 2)}, "unpack:bz2:-7"},
      {{"target.bin.bz2", corrupt_bz2}, "unpack:bz2:-"},
      {{"target.bin.bz2", ""}, "unpack:bz2:-7"},
      {{"target.bin.lzma2_p", good_lzma2.substr(0, good_lzma2.size() - 20)},
       "lzma.incomplete:system:0"},
      {{"target.bin.lzma2_p", corrupt_lzma2}, "lzma2.BadStream:system:0"},
      {{"target.bin.lzma2_p", "\x29" + good_lzma2.substr(1)},
       "lzma2.unexpected_exception:system:0"},
      {{"target.bin.lzma2_p", "\x28" + good_lzma2.substr(1)},
       "lzma2.unexpected_exception:system:0"},
      {{"full.raw", "x"}, "file.open:system:5"},
      {{"blocker/x.raw", "x"}, "file.open:system:3"},
      {{"target.bin.raw", "x", "stored", 9}, "zip.method:system:0"},
  };
  std::vector<Entry> entries;
  for (const Case& c : cases) entries.push_back(c.entry);
  patch::PatcherImpl& p = open(entries);
  // The files the cases act on are written after open and before any item, and all cases run in
  // order against this one root.
  write_file(at("target.bin"), old_content);
  write_file(at("full/inside"), "keeps its folder");
  write_file(at("blocker"), "a file where a folder is wanted");
  for (int i = 0; i < static_cast<int>(cases.size()); ++i) {
    SCOPED_TRACE(cases[i].entry.name);
    const std::string error = process(p, i);
    const std::string& expected = cases[i].expected;
    // Prefix match: for example "unpack:bz2:-" accepts any negative bz2 code for the corrupted
    // stream.
    if (expected.back() == ':' || expected.back() == '-') {
      EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
    } else {
      EXPECT_EQ(error, expected);
    }
    // Checked after every case, including those that target target.bin, so a failed decode or
    // checksum must leave the installed content untouched.
    EXPECT_EQ(read_file(at("target.bin")), old_content);
  }
  // "data/c.txt" and "dir.old/file" created their folders before their kinds were refused.
  EXPECT_EQ(listing(root), (std::set<std::string>{"blocker", "data/", "dir.old/", "full/",
                                                  "full/inside", "target.bin"}));
}

// An lzma2_p input is one leading byte followed by a raw LZMA2 stream, as these entries and the
// robustness test build it; empty and one-byte inputs still produce an empty target.
TEST_F(PatchItems, DecoderEdgeCases) {
  const std::string content = sample(5000, 31);
  const std::vector<Entry> entries = {
      {"zero.lzma2_p", ""},
      {"one.lzma2_p", "\x10"},
      {"trailing.bz2", bzip2(content) + "junk after the end mark"},
      {"window.lzma2_p", std::string(1, '\0') + xz_raw_lzma2(work, content, "4KiB")},
  };
  // "zero" already exists with content, so the test sees an empty input truncate an existing file
  // rather than just create one.
  write_file(at("zero"), "old");
  patch::PatcherImpl& p = open(entries);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(process(p, i), "") << entries[i].name;
  EXPECT_EQ(read_file(at("zero")), "");
  EXPECT_EQ(read_file(at("one")), "");
  EXPECT_EQ(read_file(at("trailing")), content);
  EXPECT_EQ(read_file(at("window")), content);
}

TEST_F(PatchItems, TargetsStayInsideTheGameRoot) {
  write_file(work / "victim", "outside the root");
  fs::create_directories(work / "victimdir");
  const std::vector<Entry> entries = {
      {"../evil.raw", "x"},
      {"a/../../evil.raw", "x"},
      {"..\\evil.raw", "x"},
      {"/tmp/evil.raw", "x"},
      {"\\evil.raw", "x"},
      {"C:\\evil.raw", "x"},
      {"../victim.delete", ""},
      {"../victimdir/.delete", ""},
      {"../newdir/", ""},
      {"...raw", "x"},
      {"../victim.bsdiff", "BSDIFF40"},
      {"inside/../fine.raw", "ok"},
  };
  // Taken before open, because open writes patch.zip and recipe.json into work; those two are
  // removed from the later listing.
  const auto before = listing(work.path());
  patch::PatcherImpl& p = open(entries);
  // Each escaping name is refused at the first step that would touch the path (folder creation for
  // writes, file.delete or dir.delete for deletions); "...raw" names the target "..", which fails
  // at file.open. Only "inside/../fine.raw", which resolves inside the root, applies.
  const std::vector<std::string> expected = {
      "dir.create:system:161",  "dir.create:system:161", "dir.create:system:161",
      "dir.create:system:161",  "dir.create:system:161", "dir.create:system:161",
      "file.delete:system:161", "dir.delete:system:161", "dir.create:system:161",
      "file.open:system:161",   "dir.create:system:161", ""};
  for (int i = 0; i < static_cast<int>(entries.size()); ++i)
    EXPECT_EQ(process(p, i), expected[i]) << entries[i].name;
  EXPECT_EQ(read_file(work / "victim"), "outside the root");
  EXPECT_TRUE(fs::is_directory(work / "victimdir"));
  auto after = listing(work.path());
  after.erase("patch.zip");
  after.erase("recipe.json");
  // The listing must otherwise match, so "inside/../fine.raw" must not leave a game/inside folder
  // behind.
  after.erase("game/fine");
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_file(at("fine")), "ok");
}

TEST_F(PatchItems, EarlierVersionsTemporariesGoOnceTheirWriterIsGone) {
  // A pid that is gone: a child that has exited and been reaped.
  const pid_t child = ::fork();
  // The child exits at once and waitpid reaps it, so its pid no longer names a running process
  // unless the system reuses it.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());  // alive while we run
  // Leftover names take the form .<target name>.<pid>-<sequence>-<random>.tmp; the cases show
  // which are removed: a dead writer or this process, a sequence from 1, a random part below
  // 16777216, and no leading zero.
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".t.bin." + dead + "-1-12345.tmp", true},
      {".other name.txt." + dead + "-42-0.tmp", true},
      {".a-b.c." + dead + "-3-16777215.tmp", true},   // dots and dashes in the target's name
      {".t.bin." + self + "-1-5.tmp", true},          // this process never writes these names
      {".t.bin." + parent + "-1-5.tmp", false},       // a living writer
      {".t.bin." + dead + "-1-16777216.tmp", false},  // random part out of range
      {".t.bin." + dead + "-0-5.tmp", false},         // sequences start at 1
      {".t.bin.0" + dead + "-1-5.tmp", false},        // leading zero
      {".." + dead + "-1-5.tmp", false},              // no target name
      {"t.bin." + dead + "-1-5.tmp", false},          // not hidden
      {".t.bin." + dead + "-1-5.tmp.x", false},
      {".t.bin." + dead + "-1.tmp", false},
      {".t.bin." + dead + "-x-5.tmp", false},
      {".t.bin.-" + dead + "-1-5.tmp", false},
  };
  for (const auto& c : cases) {
    write_file(at("data/" + c.name), "left over");
    // Each name is also placed in other/, which the item never writes to, so the cleanup only
    // scans the folder of the target being written.
    write_file(at("other/" + c.name), "left over");  // a folder the item does not write to
  }
  patch::PatcherImpl& p = open({{"data/t.bin.raw", "new"}});
  // The cleanup runs as part of applying the item; nothing else is called between open and these
  // checks.
  EXPECT_EQ(process(p, 0), "");
  EXPECT_EQ(read_file(at("data/t.bin")), "new");
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(at("data/" + c.name)), !c.removed) << c.name;
    EXPECT_TRUE(fs::exists(at("other/" + c.name))) << c.name;
  }
}

TEST_F(PatchItems, IndexOutsideTheItemsIsFileIndex) {
  patch::PatcherImpl& p = open({{"a.raw", "x"}});
  // With a single item, both -1 and 1 are outside it.
  for (const int bad : {-1, 1}) {
    EXPECT_EQ(process(p, bad), "file index");
    try {
      // name throws std::out_of_range directly, while process reports the same "file index" text
      // through the helper's catch.
      p.name(bad);
      ADD_FAILURE();
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "file index");
    }
  }
}

TEST_F(PatchItems, OpenFailureIsASystemErrorWithTheStep) {
  patch::PatcherImpl p(root);
  try {
    p.open(work / "missing.zip");
    ADD_FAILURE();
  } catch (const boost::system::system_error& e) {
    // Open reports its failure as a boost system_error whose text carries the zip.open step.
    EXPECT_EQ(patch::error_text(e), "zip.open:system:2");
  }
}

TEST_F(PatchItems, RunningProgramIsReplaced) {
  // A copy of sleep runs from the target while the raw and bsdiff items replace it.
  const std::string sleep_binary = read_file("/bin/sleep");
  const std::string true_binary = read_file("/bin/true");
  ASSERT_FALSE(sleep_binary.empty());
  for (const char* name : {"bin/game", "bin/tool"}) {
    write_file(at(name), sleep_binary);
    // Mode 0755 lets posix_spawn run the copies and is what the replaced files must keep (checked
    // below).
    fs::permissions(at(name), fs::perms(0755));
  }
  const std::string diff = make_bsdiff(work, sleep_binary, true_binary);
  patch::PatcherImpl& p =
      open({{"bin/game.raw", true_binary}, {"bin/tool.bsdiff_crc", diff + crc(sleep_binary)}});

  std::vector<pid_t> running;
  for (const char* name : {"bin/game", "bin/tool"}) {
    const std::string path = at(name).string();
    // The argument makes sleep run for 30 seconds, which is long enough for both items to be
    // applied while it runs.
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    running.push_back(pid);
  }
  // The program is running (its file is busy for writing) while the items apply.
  EXPECT_EQ(process(p, 0), "");
  EXPECT_EQ(process(p, 1), "");
  for (const pid_t pid : running) {
    // Signal 0 only tests that the process exists: the old program survived its file being
    // replaced, and it is then killed and reaped.
    EXPECT_EQ(::kill(pid, 0), 0) << "the old program keeps running";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  for (const char* name : {"bin/game", "bin/tool"}) {
    EXPECT_EQ(read_file(at(name)), true_binary) << name;
    EXPECT_EQ(fs::status(at(name)).permissions() & fs::perms::all, fs::perms(0755)) << name;
    // The new file is both executable and the new program, since /bin/true exits with 0.
    EXPECT_EQ(run({at(name).string()}), 0) << name;  // the new program runs: it is /bin/true
  }
}

}  // namespace
}  // namespace patch_test
