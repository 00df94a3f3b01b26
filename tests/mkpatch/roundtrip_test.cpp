// mkpatch end to end: archives built from generated folder trees, read back by Python's
// zipfile, applied by patch-apply (and by the independent Python reader) to a copy of the old
// tree, which must then equal the new tree byte for byte, empty folders included.
#include "mkpatch/helpers.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

namespace mkpatch_test {
namespace {

// ---- the trees -------------------------------------------------------------------------

std::string deep_path() {
  // The result is 20 nested folders d1/ to d20/ followed by "deep file.txt".
  std::string p;
  for (int i = 1; i <= 20; ++i) p += "d" + std::to_string(i) + "/";
  return p + "deep file.txt";
}

// Every case the format has: changed binary and text files, unchanged files, new files that
// compress and that do not, empty files both ways, a rename, a deep path, names with spaces and
// non-ASCII letters, new empty folders, deleted folder trees (with an empty folder inside), a
// file that becomes a folder and a folder that becomes a file, kept and dropped empty folders.
void build_mixed(const fs::path& o, const fs::path& n) {
  // The edited program shares most of its bytes with the old one, so it is written as a diff
  // (bsdiff_crc2 in the expected item list).
  const Bytes game = program_like(300000, 21);
  put_file(o / "bin/game.bin", game);
  put_file(n / "bin/game.bin", edited(game, 22));
  // An identical file produces no item at all, so it is absent from the expected list.
  const Bytes same = random_bytes(40000, 23);
  put_file(o / "bin/unchanged.dat", same);
  put_file(n / "bin/unchanged.dat", same);
  std::string readme = text_lines(2000, 24);
  put_file(o / "data/text/readme.txt", readme);
  // One line prefix is uppercased and one line is inserted: a small text edit that also comes out
  // as a diff.
  readme.replace(readme.find("line 500:"), 9, "LINE 500:");
  readme.insert(readme.find("line 1500:"), "an added line\n");
  put_file(n / "data/text/readme.txt", readme);
  put_file(n / "data/new text.txt", text_lines(1000, 25));
  put_file(n / "data/noise.bin", random_bytes(20000, 26));
  put_file(n / "empty-new.txt", "");
  put_file(o / "emptied.txt", text_lines(10, 27));
  put_file(n / "emptied.txt", "");
  put_file(o / "filled.txt", "");
  put_file(n / "filled.txt", text_lines(300, 28));
  // The same bytes under a new name give a delete of the old name plus the new file written whole,
  // not a rename item.
  const Bytes moved = program_like(30000, 29);
  put_file(o / "old name.dat", moved);
  put_file(n / "renamed/nouveau nom \xc3\xa9.dat", moved);
  put_file(n / deep_path(), text_lines(50, 30));
  put_file(o / "gone/a/b/c/file.bin", random_bytes(1000, 31));
  // The empty folder inside the deleted tree needs its own delete item, ordered before its
  // parents'.
  fs::create_directories(o / "gone/a/empty");
  put_file(n / "\xc3\xbcn\xc3\xaf/\xe6\x97\xa5\xe6\x9c\xac \xe3\x83\x95.txt", text_lines(100, 32));
  fs::create_directories(n / "empty/one");
  fs::create_directories(n / "empty/two/three");
  put_file(o / "swap1", "file that becomes a folder");
  put_file(n / "swap1/inside.txt", "now a folder");
  put_file(o / "swap2/x.txt", "folder that becomes a file");
  put_file(n / "swap2", "now a file");
  // keep-empty exists on both sides and yields no item; drop-empty exists only in old and is
  // deleted.
  fs::create_directories(o / "keep-empty");
  fs::create_directories(n / "keep-empty");
  fs::create_directories(o / "drop-empty");
}

void build_nothing(const fs::path& o, const fs::path& n) {
  fs::create_directories(o);
  fs::create_directories(n);
}

struct Scenario {
  const char* name;
  std::function<void(const fs::path& old_dir, const fs::path& new_dir)> build;
  std::vector<std::string> options;
};

const Scenario kScenarios[] = {
    {"mixed", build_mixed, {}},
    {"mixed_bz2_one_thread", build_mixed, {"--bz2", "--threads", "1"}},
    {"mixed_level0_many_threads", build_mixed, {"--level", "0", "--threads", "8"}},
    {"install_into_empty",
     [](const fs::path& o, const fs::path& n) {
       // The old side of build_mixed goes into scratch, which is removed when the lambda ends, so
       // the old folder stays empty and every new file is an addition.
       TempDir scratch;
       build_mixed(scratch / "ignored", n);
       fs::create_directories(o);
     },
     {}},
    {"remove_everything",
     [](const fs::path& o, const fs::path& n) {
       // Mirror of the case above: the new side is thrown away, so every old path has to be
       // deleted.
       TempDir scratch;
       build_mixed(o, scratch / "ignored");
       fs::create_directories(n);
     },
     {}},
    {"no_changes",
     [](const fs::path& o, const fs::path& n) {
       // The new tree build_mixed made is replaced by an exact copy of the old one, so every path
       // and byte matches.
       build_mixed(o, n);
       fs::remove_all(n);
       copy_tree(o, n);
     },
     {}},
    {"both_empty", build_nothing, {}},
};

// ---- running the tools ------------------------------------------------------------------

struct Listing {
  std::vector<std::string> names;
  std::vector<std::size_t> sizes;
};

// Reads the archive with Python's zipfile (every entry stored, CRC-32 right); with apply_root,
// also applies it there with the Python reader.
Listing python_read(const fs::path& archive, const fs::path& apply_root = {}) {
  // Three fixed arguments; --apply and the root are added only when a root is given.
  std::vector<std::string> argv = {"python3", zipcheck_script(), archive.string()};
  if (!apply_root.empty()) {
    argv.push_back("--apply");
    argv.push_back(apply_root.string());
  }
  RunResult r = run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Listing listing;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // "<method> <size> <name>"; names may hold spaces.
    std::size_t a = line.find(' '), b = line.find(' ', a + 1);
    // Method 0 means stored: no entry may use ZIP compression of its own.
    EXPECT_EQ(line.substr(0, a), "0") << line;
    listing.sizes.push_back(std::stoul(line.substr(a + 1, b - a - 1)));
    listing.names.push_back(line.substr(b + 1));
  }
  return listing;
}

RunResult make_patch(const fs::path& old_dir, const fs::path& new_dir, const fs::path& archive,
                     const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {mkpatch_bin()};
  argv.insert(argv.end(), options.begin(), options.end());
  // The options go before the two folders and -o.
  argv.insert(argv.end(), {old_dir.string(), new_dir.string(), "-o", archive.string()});
  return run(argv);
}

std::string without_spaces(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// The summary's kind lines: "  <kind> <items> <stored bytes> <file bytes>".
std::map<std::string, std::size_t> summary_counts(const std::string& out) {
  std::map<std::string, std::size_t> counts;
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);  // headline
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    std::size_t items;
    // Lines that do not start with a word followed by a count are left out.
    if (fields >> kind >> items) counts[kind] = items;
  }
  return counts;
}

std::string kind_of(const std::string& name) {
  // The order matters: "/.delete" also ends in ".delete", so the folder form is tested first.
  // "swap2/.delete" becomes "\\.delete" and "old name.dat.delete" becomes ".delete".
  if (name.ends_with("/.delete")) return "\\.delete";
  if (name.ends_with(".delete")) return ".delete";
  if (name.ends_with("/")) return "name/";
  // Otherwise the kind is the text after the last dot, e.g. "bsdiff_crc2". With no dot, rfind
  // gives npos, adding 1 wraps to 0, and the whole name is returned.
  return name.substr(name.rfind('.') + 1);
}

// ---- tests ------------------------------------------------------------------------------

class RoundTrip : public ::testing::TestWithParam<Scenario> {};

TEST_P(RoundTrip, PatchedCopyOfOldEqualsNew) {
  TempDir dir;
  const fs::path old_dir = dir / "old", new_dir = dir / "new", archive = dir / "patch.zip";
  GetParam().build(old_dir, new_dir);
  // The wanted state is taken before any tool runs, so nothing the tools do can change it.
  const auto want = snapshot(new_dir);

  RunResult made = make_patch(old_dir, new_dir, archive, GetParam().options);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.err, "");  // no progress bar: stderr is not a terminal

  // The summary counts the items the archive holds.
  const Listing listing = python_read(archive);
  std::map<std::string, std::size_t> kinds;
  // The per-kind counts from the archive's own names must match the table mkpatch printed.
  for (const auto& name : listing.names) ++kinds[kind_of(name)];
  EXPECT_EQ(summary_counts(made.out), kinds) << made.out;

  // The independent Python reader.
  copy_tree(old_dir, dir / "by-python");
  // Applying the archive to a fresh copy of the old tree shows the archive is right independently
  // of patch-apply.
  python_read(archive, dir / "by-python");
  EXPECT_EQ(tree_difference(want, snapshot(dir / "by-python")), "");

#ifdef MKPATCH_HAVE_PATCH_APPLY
  copy_tree(old_dir, dir / "by-patch-apply");
  RunResult applied = run(
      {patch_apply_bin(), "--json", archive.string(), "--root", (dir / "by-patch-apply").string()});
  ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  std::istringstream lines(applied.out);
  std::vector<std::string> records;
  for (std::string line; std::getline(lines, line);) records.push_back(line);
  // One JSON record per archive item, plus one final record.
  ASSERT_EQ(records.size(), listing.names.size() + 1) << applied.out;
  for (const auto& record : records) {
    EXPECT_EQ(record.find("error_text"), std::string::npos) << record;
  }
  // Spaces are stripped so the check does not depend on how the JSON is spaced.
  EXPECT_EQ(without_spaces(records.back()), "{\"finished\":true,\"progress\":1}");
  EXPECT_EQ(tree_difference(want, snapshot(dir / "by-patch-apply")), "");
#else
  GTEST_SKIP() << "patch-apply is not part of this build";
#endif
}

INSTANTIATE_TEST_SUITE_P(Trees, RoundTrip, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Deletions first (files, then folders deepest first), then new empty folders, then files in
// byte order of their paths; each file gets the kind that makes it smallest.
TEST(Items, OrderAndKindsForTheMixedTree) {
  TempDir dir;
  build_mixed(dir / "old", dir / "new");
  RunResult made = make_patch(dir / "old", dir / "new", dir / "patch.zip");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::vector<std::string> want = {
      "gone/a/b/c/file.bin.delete",
      "old name.dat.delete",
      "swap1.delete",
      "swap2/x.txt.delete",
      "swap2/.delete",
      "gone/a/empty/.delete",
      "gone/a/b/c/.delete",
      "gone/a/b/.delete",
      "gone/a/.delete",
      "gone/.delete",
      "drop-empty/.delete",
      "empty/one/",
      "empty/two/three/",
      "bin/game.bin.bsdiff_crc2",
      deep_path() + ".lzma2_p",
      "data/new text.txt.lzma2_p",
      "data/noise.bin.raw",  // random bytes do not compress
      "data/text/readme.txt.bsdiff_crc2",
      "emptied.txt.raw",
      "empty-new.txt.raw",
      "filled.txt.lzma2_p",  // an empty old file gives nothing to diff against
      "renamed/nouveau nom \xc3\xa9.dat.lzma2_p",
      "swap1/inside.txt.raw",  // too short to compress
      "swap2.raw",
      "\xc3\xbcn\xc3\xaf/\xe6\x97\xa5\xe6\x9c\xac \xe3\x83\x95.txt.lzma2_p",
  };
  const Listing listing = python_read(dir / "patch.zip");
  EXPECT_EQ(listing.names, want);
  ASSERT_EQ(listing.names.size(), listing.sizes.size());
  for (std::size_t i = 0; i < listing.names.size(); ++i) {
    const std::string kind = kind_of(listing.names[i]);
    // Delete and folder items carry no content; only file items may have a size.
    if (kind == ".delete" || kind == "\\.delete" || kind == "name/") {
      EXPECT_EQ(listing.sizes[i], 0u) << listing.names[i];
    }
  }
}

TEST(Items, UnrelatedNewContentIsWrittenWholeNotDiffed) {
  TempDir dir;
  put_file(dir / "old/a.txt", text_lines(2000, 41));
  // The same line numbers with other words: a diff would not be smaller than the compressed whole
  // text.
  put_file(dir / "new/a.txt", text_lines(2000, 42));  // same shape, other words everywhere
  put_file(dir / "old/b.bin", random_bytes(30000, 43));
  put_file(dir / "new/b.bin", random_bytes(30000, 44));
  RunResult made = make_patch(dir / "old", dir / "new", dir / "patch.zip");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(python_read(dir / "patch.zip").names,
            (std::vector<std::string>{"a.txt.lzma2_p", "b.bin.raw"}));
}

TEST(Archive, SameInputGivesSameBytesWhateverTheThreadCount) {
  TempDir dir;
  build_mixed(dir / "old", dir / "new");
  // "4" appears twice, so nondeterminism within one thread count is caught as well as differences
  // between counts.
  const char* const threads[] = {"1", "4", "4", "16"};
  std::vector<Bytes> archives;
  for (const char* t : threads) {
    const fs::path archive = dir / (std::string("patch-") + t + ".zip");
    RunResult made = make_patch(dir / "old", dir / "new", archive, {"--threads", t, "--quiet"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // --quiet suppresses the summary, so stdout stays empty.
    EXPECT_EQ(made.out, "");
    archives.push_back(read_bytes(archive));
  }
  for (std::size_t i = 1; i < archives.size(); ++i) {
    EXPECT_TRUE(archives[i] == archives[0]) << "run " << i << " differs";
  }
}

TEST(Archive, NoChangesGiveAnEmptyArchive) {
  TempDir dir;
  build_nothing(dir / "old", dir / "new");
  ASSERT_EQ(make_patch(dir / "old", dir / "new", dir / "patch.zip").exit_code, 0);
  // 22 bytes is the size of a ZIP end-of-central-directory record with no comment.
  EXPECT_EQ(fs::file_size(dir / "patch.zip"), 22u);  // the end record alone
  EXPECT_TRUE(python_read(dir / "patch.zip").names.empty());
}

TEST(Cli, ProgressBarOnlyOnATerminal) {
  TempDir dir;
  put_file(dir / "old/a.bin", program_like(50000, 51));
  // Seed 51 is reused, so a.bin's two versions share most bytes. The two items are the a.bin diff
  // and the new b.txt, hence "2/2 items".
  put_file(dir / "new/a.bin", edited(program_like(50000, 51), 52));
  put_file(dir / "new/b.txt", text_lines(100, 53));
  std::vector<std::string> argv = {mkpatch_bin(), (dir / "old").string(), (dir / "new").string(),
                                   "-o", (dir / "p.zip").string()};
  // The run with true is the one expected to show the bar; the piped run below must leave stderr
  // empty.
  RunResult on_terminal = run(argv, true);
  ASSERT_EQ(on_terminal.exit_code, 0) << on_terminal.err;
  EXPECT_NE(on_terminal.err.find("100%"), std::string::npos) << on_terminal.err;
  EXPECT_NE(on_terminal.err.find("2/2 items"), std::string::npos) << on_terminal.err;
  RunResult piped = run(argv);
  ASSERT_EQ(piped.exit_code, 0);
  EXPECT_EQ(piped.err, "");
  // Without a terminal, the summary still goes to stdout.
  EXPECT_NE(piped.out.find("bsdiff_crc2"), std::string::npos) << piped.out;
}

TEST(Cli, HelpDescribesTheTool) {
  RunResult help = run({mkpatch_bin(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // rfind at position 0 returning 0 means the help text starts with the usage line.
  EXPECT_EQ(help.out.rfind("Usage: mkpatch [OPTIONS] OLD_DIR NEW_DIR -o PATCH.zip\n", 0), 0u);
  EXPECT_NE(help.out.find("--threads"), std::string::npos);
  EXPECT_NE(help.out.find("Exit status: 0 "), std::string::npos);
  RunResult version = run({mkpatch_bin(), "--version"});
  EXPECT_EQ(version.exit_code, 0);
  // LAUNCHER_VERSION is a string macro joined to the literal at compile time.
  EXPECT_EQ(version.out, "mkpatch (launcher) " LAUNCHER_VERSION "\n");
}

// Trees the format cannot describe and wrong command lines fail without touching the output:
// an archive already there keeps its content, and no temporary file is left beside it.
TEST(Cli, FailuresLeaveTheOutputAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& old_dir, const fs::path& new_dir)> setup;
    std::vector<std::string> extra;  // options; "OLD", "NEW" and "OUT" are replaced
    int exit_code;
    const char* message;
  };
  // Exit code 1 marks trees or output paths the tool refuses; exit code 2 marks malformed command
  // lines.
  const Case cases[] = {
      {"symbolic link",
       [](const fs::path&, const fs::path& n) { fs::create_symlink("target", n / "link"); },
       {"OLD", "NEW", "-o", "OUT"},
       1,
       "symbolic link"},
      {"backslash in a name",
       [](const fs::path&, const fs::path& n) { put_file(n / "a\\b.txt", "x"); },
       {"OLD", "NEW", "-o", "OUT"},
       1,
       "backslash"},
      {"name not UTF-8",
       [](const fs::path&, const fs::path& n) { put_file(n / "caf\xe9.txt", "x"); },
       {"OLD", "NEW", "-o", "OUT"},
       1,
       "not valid UTF-8"},
      {"drive-like top name",
       [](const fs::path&, const fs::path& n) { put_file(n / "C:x", "x"); },
       {"OLD", "NEW", "-o", "OUT"},
       1,
       "drive"},
      {"archive inside the new folder",
       nullptr,
       {"OLD", "NEW", "-o", "NEW/patch.zip"},
       1,
       "must not be written inside"},
      {"old folder missing",
       [](const fs::path& o, const fs::path&) { fs::remove_all(o); },
       {"OLD", "NEW", "-o", "OUT"},
       1,
       "not a folder"},
      {"fifo",
       [](const fs::path& o, const fs::path&) {
         // ASSERT inside the lambda returns from the lambda only; the case still runs, and the
         // failure is recorded.
         ASSERT_EQ(::mkfifo((o / "pipe").c_str(), 0600), 0);
       },
       {"OLD", "NEW", "-o", "OUT"},
       1,
       "special file"},
      {"output folder missing",
       nullptr,
       {"OLD", "NEW", "-o", "MISSING/dir/p.zip"},
       1,
       "/dir/p.zip: No such file or directory\n"},
      {"no output", nullptr, {"OLD", "NEW"}, 2, "missing -o"},
      {"one folder", nullptr, {"OLD", "-o", "OUT"}, 2, "expected OLD_DIR and NEW_DIR"},
      {"zero threads", nullptr, {"-j", "0", "OLD", "NEW", "-o", "OUT"}, 2, "--threads"},
      {"level 10", nullptr, {"--level", "10", "OLD", "NEW", "-o", "OUT"}, 2, "--level"},
      {"unknown option", nullptr, {"--fast", "OLD", "NEW", "-o", "OUT"}, 2, "unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put_file(dir / "old/kept.txt", "old");
    put_file(dir / "new/kept.txt", "new");
    fs::create_directories(dir / "out");
    // A previous archive is in place before each run, so any write or replacement by the tool
    // would show.
    put_file(dir / "out/patch.zip", "previous archive");
    if (c.setup) c.setup(dir / "old", dir / "new");
    std::vector<std::string> argv = {mkpatch_bin()};
    for (const auto& a : c.extra) {
      // Only whole arguments equal to a placeholder are replaced; any other argument passes
      // through unchanged.
      argv.push_back(a == "OLD"                 ? (dir / "old").string()
                     : a == "NEW"               ? (dir / "new").string()
                     : a == "OUT"               ? (dir / "out/patch.zip").string()
                     : a == "NEW/patch.zip"     ? (dir / "new/patch.zip").string()
                     : a == "MISSING/dir/p.zip" ? (dir / "nonexistent/dir/p.zip").string()
                                                : a);
    }
    RunResult r = run(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    const Bytes kept = read_bytes(dir / "out/patch.zip");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "previous archive");
    // The out folder must still hold exactly one entry, the previous archive, so no temporary file
    // was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
    // The archive that was aimed inside the new folder must not have been created.
    EXPECT_FALSE(fs::exists(dir / "new/patch.zip"));
  }
}

}  // namespace
}  // namespace mkpatch_test
