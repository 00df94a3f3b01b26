// patch-apply, the command: its output for people and its JSON records, exit codes and
// arguments, and a kill in the middle of a large item that leaves the old target whole.

#include "support.hpp"

#include "common/text.hpp"
#include "testing/child.hpp"
#include "testing/wait.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace patch_test {
namespace {

const std::string kPatchApply = LAUNCHER_BIN_DIR "/patch-apply";

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs patch-apply with args to its end; with `terminal` its stderr is a pseudo-terminal, so
// the program sees a terminal there.
Result patch_apply(const TempDir&, const std::vector<std::string>& args, bool terminal = false) {
  std::vector<std::string> argv = {kPatchApply};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing_support::run(argv, terminal);
  return {r.exit_code, std::move(r.out), std::move(r.err)};
}

TEST(PatchApply, PrintsTheRecordsOfThePageDriver) {
  TempDir dir;
  fs::create_directories(dir / "root");
  write_file(dir / "root/old.bin", "old");
  const fs::path archive =
      make_archive(dir, "p.zip",
                   {{"data/a.txt.raw", "A"},
                    {"old.bin.bsdiff_crc", make_bsdiff(dir, "old", "new") + le32(1)},
                    {"quote\".raw", "Q", "deflated"}});
  const Result r =
      patch_apply(dir, {"--json", archive.string(), "--root", (dir / "root").string()});
  EXPECT_EQ(r.status, 3);  // one item failed
  EXPECT_EQ(r.out,
            "{\"file_name\": \"data/a.txt.raw\", \"progress\": 0}\n"
            "{\"file_name\": \"old.bin.bsdiff_crc\", \"progress\": 0.3333333333333333, "
            "\"error_text\": \"bsdiff.crc_old:system:0\", "
            "\"message\": \"the installed file is not the one the diff was made from\"}\n"
            "{\"file_name\": \"quote\\\".raw\", \"progress\": 0.6666666666666666}\n"
            "{\"finished\": true, \"progress\": 1}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir / "root/data/a.txt"), "A");
  EXPECT_EQ(read_file(dir / "root/old.bin"), "old");
  EXPECT_EQ(read_file(dir / "root/quote\""), "Q");
}

TEST(PatchApply, ExitCodesAndArguments) {
  TempDir dir;
  fs::create_directories(dir / "root");
  const std::string root = (dir / "root").string();
  const fs::path empty = make_archive(dir, "empty.zip", {});
  write_file(dir / "garbage.zip", "not an archive at all");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or a prefix when it ends with "..."
  };
  const std::vector<Case> cases = {
      {{"--json", empty.string(), "--root", root}, 0, "{\"finished\": true, \"progress\": 1}\n"},
      {{"--root=" + root, empty.string(), "--json"}, 0, "{\"finished\": true, \"progress\": 1}\n"},
      {{empty.string(), "--root", root}, 0, "0 items: 0 applied, 0 failed\n"},
      {{"--json", (dir / "missing.zip").string(), "--root", root},
       1,
       "{\"error_text\": \"zip.open:system:2\", \"message\": \"No such file or directory\"}\n"},
      {{"--json", (dir / "garbage.zip").string(), "--root", root},
       1,
       "{\"error_text\": \"zip.eocd:system:11\", "
       "\"message\": \"not in the expected format (a damaged or foreign file)\"}\n"},
      {{"", "--root", root}, 0, ""},
      {{"--json", "", "--root", root}, 0, ""},
      {{empty.string()}, 2, ""},
      {{"--root", root}, 2, ""},
      {{empty.string(), "--root", (dir / "nowhere").string()}, 2, ""},
      {{empty.string(), "--root", root, "--bogus"}, 2, ""},
      {{"--help"}, 0, "Usage: patch-apply [--json] ARCHIVE --root DIR\n..."},
      {{"--version"}, 0, "patch-apply (launcher) " LAUNCHER_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args.front() + " " + c.args.back());
    const Result r = patch_apply(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out.size() > 3 && c.out.substr(c.out.size() - 3) == "...") {
      EXPECT_EQ(r.out.substr(0, c.out.size() - 3), c.out.substr(0, c.out.size() - 3));
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

// The text output, run by run: what a person reads on stdout and stderr, with stderr a file
// (no progress line) and a terminal (a progress line that every other line clears first).
TEST(PatchApply, TextOutputExitCodesOnAndOffATerminal) {
  TempDir dir;
  fs::create_directories(dir / "root");
  write_file(dir / "root/old.bin", "old");
  write_file(dir / "root/plain", "a file where an item wants a folder");
  const fs::path good = make_archive(dir, "good.zip", {{"a.txt.raw", "A"}, {"b/c.raw", "C"}});
  const fs::path partial =
      make_archive(dir, "partial.zip",
                   {{"x.raw", "X"},
                    {"old.bin.bsdiff_crc", make_bsdiff(dir, "old", "new") + le32(1)},
                    {"plain/inner.raw", "I"},
                    {"y.raw", "Y"}});
  // Names that would cut the line (a NUL) or redraw it (an escape sequence, a right-to-left
  // override): the zip writer cuts a name at a NUL, so the NUL goes in afterwards.
  std::string names = read_file(make_archive(
      dir, "names.zip", {{"nul#x.raw", "N"}, {"plain/\x1B[2K\xE2\x80\xAEtxt.raw", "E"}}));
  for (std::size_t at; (at = names.find("nul#x.raw")) != std::string::npos;) names[at + 3] = '\0';
  write_file(dir / "names.zip", names);
  write_file(dir / "garbage.zip", "not an archive at all");
  fs::create_directories(dir / "folder.zip");  // opens, but cannot be read as a file
  const std::string missing = (dir / "missing.zip").string();
  const std::string garbage = (dir / "garbage.zip").string();
  const std::string folder = (dir / "folder.zip").string();
  struct Case {
    const char* name;
    std::string archive;
    int status;
    std::string out;
    std::vector<std::string> err_lines;  // stderr's lines, progress lines left out
    std::vector<std::pair<std::string, std::string>> files;  // below the root afterwards
  };
  const std::vector<Case> cases = {
      {"success",
       good.string(),
       0,
       "2 items: 2 applied, 0 failed\n",
       {},
       {{"a.txt", "A"}, {"b/c", "C"}}},
      {"partial failure",
       partial.string(),
       3,
       "4 items: 2 applied, 2 failed\n",
       {"failed 2/4 old.bin.bsdiff_crc: bsdiff.crc_old:system:0: the installed file is not "
        "the one the diff was made from",
        "failed 3/4 plain/inner.raw: file.open:system:3: No such file or directory"},
       {{"x", "X"}, {"y", "Y"}, {"old.bin", "old"}}},
      {"hostile names",
       (dir / "names.zip").string(),
       3,
       "2 items: 0 applied, 2 failed\n",
       {"failed 1/2 nul?x.raw: dir.create:system:161: the path leaves the game root",
        "failed 2/2 plain/?[2K?txt.raw: file.open:system:3: No such file or directory"},
       {}},
      {"missing file",
       missing,
       1,
       "",
       {"patch-apply: cannot open " + missing + ": zip.open:system:2: No such file or directory"}},
      {"not a zip",
       garbage,
       1,
       "",
       {"patch-apply: cannot open " + garbage +
        ": zip.eocd:system:11: not in the expected format (a damaged or foreign file)"}},
      // A folder given as the archive: it cannot be read as a file.
      {"unreadable",
       folder,
       1,
       "",
       {"patch-apply: cannot open " + folder + ": zip.open:system:5: Permission denied"}},
  };
  for (const bool terminal : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (terminal ? " on a terminal" : " to a file"));
      fs::remove_all(dir / "root");
      fs::create_directories(dir / "root");
      write_file(dir / "root/old.bin", "old");
      write_file(dir / "root/plain", "a file where an item wants a folder");
      const Result r = patch_apply(dir, {c.archive, "--root", (dir / "root").string()}, terminal);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, c.out);
      // A terminal turns "\n" into "\r\n"; the progress line is redrawn after "\r\033[K".
      std::string err = r.err;
      if (terminal) {
        std::string plain;
        for (std::size_t i = 0; i < err.size(); ++i) {
          if (err[i] == '\r' && i + 1 < err.size() && err[i + 1] == '\n') continue;
          plain += err[i];
        }
        err = plain;
      }
      std::vector<std::string> lines;
      bool saw_progress = false;
      for (std::size_t pos = 0; pos < err.size();) {
        const std::size_t end = std::min(err.find('\n', pos), err.size());
        std::string line = err.substr(pos, end - pos);
        pos = end + 1;
        // Each redraw of the progress line starts with "\r\033[K"; what follows the last one is
        // the line as it stays on the screen.
        const std::size_t last = line.rfind("\r\033[K");
        if (last != std::string::npos) line = line.substr(last + 4);
        if (line.rfind("[", 0) == 0 && line.find("] ") != std::string::npos) {
          saw_progress = true;
          EXPECT_TRUE(terminal) << "a progress line without a terminal: " << line;
          continue;
        }
        EXPECT_EQ(line.find('\r'), std::string::npos) << "a line drawn over another: " << line;
        lines.push_back(line);
      }
      EXPECT_EQ(saw_progress, terminal && c.status != 1);
      ASSERT_EQ(lines.size(), c.err_lines.size()) << err;
      for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], c.err_lines[i]);
      for (const auto& [name, content] : c.files)
        EXPECT_EQ(read_file(dir / "root" / name), content);
    }
  }
}

// With --json on a terminal the records stay alone on stdout: no progress line on stderr.
TEST(PatchApply, JsonRecordsAloneEvenOnATerminal) {
  TempDir dir;
  fs::create_directories(dir / "root");
  const fs::path archive = make_archive(dir, "p.zip", {{"a.raw", "A"}, {"b.raw", "B"}});
  const Result r =
      patch_apply(dir, {"--json", archive.string(), "--root", (dir / "root").string()}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"file_name\": \"a.raw\", \"progress\": 0}\n"
            "{\"file_name\": \"b.raw\", \"progress\": 0.5}\n"
            "{\"finished\": true, \"progress\": 1}\n");
  EXPECT_EQ(r.err, "");
}

// bzip2 -9 of 256 MiB of zero bytes (208 bytes): a large item from a small archive.
const char kZeros256MiB[] =
    "425a68393141592653590e09e2df015f8e4000c0000008200030804d4642a025a90a80973141592653590e09e2"
    "df015f8e4000c0000008200030804d4642a025a90a80973141592653590e09e2df015f8e4000c0000008200030"
    "804d4642a025a90a80973141592653590e09e2df015f8e4000c0000008200030804d4642a025a90a8097314159"
    "2653590e09e2df015f8e4000c0000008200030804d4642a025a90a80973141592653591ecee4db012a3fc000c0"
    "040008200030cc0529a6aaa8491b002248f1772453850906b17caf00";

std::string from_hex(const char* hex) {
  std::string out;
  for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  return out;
}

// The size of the temporary file an item writes beside target, or -1 when there is none.
std::int64_t temp_size(const fs::path& target) {
  std::error_code ec;
  for (const fs::path& temp : testing_support::write_temporaries(target.parent_path())) {
    const auto size = fs::file_size(temp, ec);
    if (!ec) return static_cast<std::int64_t>(size);
  }
  return -1;
}

TEST(PatchApply, KilledInTheMiddleOfAnItemLeavesTheOldFileWhole) {
  TempDir dir;
  fs::create_directories(dir / "root");
  const std::string old_content = sample(100000, 41);
  write_file(dir / "root/big.bin", old_content);
  const fs::path archive = make_archive(dir, "big.zip", {{"big.bin.bz2", from_hex(kZeros256MiB)}});

  const std::string root = (dir / "root").string();
  const std::string archive_path = archive.string();
  char* argv[] = {const_cast<char*>(kPatchApply.c_str()), const_cast<char*>(archive_path.c_str()),
                  const_cast<char*>("--root"), const_cast<char*>(root.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, kPatchApply.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Wait (bounded) until the new content is being written, then kill the process.
  const bool writing = testing_support::wait_until(
      [&] { return temp_size(dir / "root/big.bin") >= 4 * 1024 * 1024; }, std::chrono::seconds(20),
      std::chrono::milliseconds(1));
  ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(writing) << "the item never started writing";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the item finished before the kill";
  EXPECT_EQ(read_file(dir / "root/big.bin"), old_content);
  EXPECT_EQ(testing_support::write_temporaries(dir / "root").size(),
            1u);  // what the killed run left

  // The next run that writes into that folder removes what the dead one left behind.
  const fs::path small = make_archive(dir, "small.zip", {{"small.txt.raw", "small"}});
  const Result r = patch_apply(dir, {small.string(), "--root", root});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "root/small.txt"), "small");
  EXPECT_EQ(read_file(dir / "root/big.bin"), old_content);
  EXPECT_TRUE(testing_support::write_temporaries(dir / "root").empty());
}

// Runs patch-apply with its data segment (brk and private anonymous mappings) limited to
// limit bytes; returns its exit status (-1: killed or failed to start) and its records.
[[maybe_unused]] Result patch_apply_limited(const TempDir& dir,
                                            const std::vector<std::string>& args, rlim_t limit) {
  const fs::path out = dir / "stdout.txt";
  std::vector<std::string> argv = {kPatchApply};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_DATA, &rl) != 0) ::_exit(126);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  Result r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out);
  return r;
}

// 8-byte number of the binary-diff format (sign in the top bit).
[[maybe_unused]] std::string offt(std::int64_t v) {
  std::string s(8, '\0');
  const std::uint64_t m = static_cast<std::uint64_t>(v < 0 ? -v : v);
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(m >> (8 * i));
  if (v < 0) s[7] = static_cast<char>(s[7] | 0x80);
  return s;
}

// Items several times larger than the memory the process may take: every kind streams.
TEST(PatchApply, ItemsLargerThanTheMemoryLimitStream) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory does not fit a data limit";
#else
  constexpr std::size_t kItem = 32u << 20;
  constexpr rlim_t kLimit = 20u << 20;
  TempDir dir;
  fs::create_directories(dir / "root");
  const std::string zeros(kItem, '\0');
  const std::string zeros_bz2 = bzip2(zeros);
  write_file(dir / "root/old.bin", "old");
  // A diff from a 3-byte old file to kItem new bytes: one control triple, all of it extra data.
  const std::string control = bzip2(offt(0) + offt(static_cast<std::int64_t>(kItem)) + offt(0));
  const std::string diff_stream = bzip2("");
  const std::string diff = "BSDIFF40" + offt(static_cast<std::int64_t>(control.size())) +
                           offt(static_cast<std::int64_t>(diff_stream.size())) +
                           offt(static_cast<std::int64_t>(kItem)) + control + diff_stream +
                           zeros_bz2;
  std::vector<Entry> entries = {
      {"raw.bin.raw", zeros_bz2, "stored", 12},  // a bzip2 entry declaring kItem bytes
      {"deflated.bin.raw", zeros, "deflated"},
      {"lzma.bin.raw", zeros, "lzma"},
      {"bz.bin.bz2", zeros_bz2},
      {"lz.bin.lzma2_p", lzma2_p(dir, zeros, 16)},
      {"old.bin.bsdiff", diff},
  };
  const fs::path archive = make_archive(dir, "big.zip", entries);
  // The bzip2 entry stored as it is: give it its decoded size in the central directory.
  std::string zip = read_file(archive);
  put32(zip, layout_of(zip).records[0] + 24, static_cast<std::uint32_t>(kItem));
  write_file(archive, zip);

  const Result r =
      patch_apply_limited(dir, {archive.string(), "--root", (dir / "root").string()}, kLimit);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("error_text"), std::string::npos) << r.out;
  for (const char* name : {"raw.bin", "deflated.bin", "lzma.bin", "bz.bin", "lz.bin", "old.bin"}) {
    SCOPED_TRACE(name);
    std::error_code ec;
    EXPECT_EQ(fs::file_size(dir / "root" / name, ec), kItem);
    EXPECT_TRUE(read_file(dir / "root" / name) == zeros);
  }
#endif
}

// A diff item whose patch is larger than the memory limit (its extra data does not compress):
// the three streams are read from the archive as they are decoded, from a stored entry in place
// and from a deflated one through a reader of their own each.
TEST(PatchApply, DiffItemsLargerThanTheMemoryLimitStream) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory does not fit a data limit";
#else
  constexpr std::size_t kExtra = 21u << 20;
  constexpr rlim_t kLimit = 20u << 20;
  TempDir dir;
  fs::create_directories(dir / "root");
  const std::string old_data = sample(64 << 10, 7);
  std::string added(old_data.size(), '\x01');
  std::string new_data = old_data;
  for (char& c : new_data) c = static_cast<char>(c + 1);
  std::string extra(kExtra, '\0');
  std::mt19937 random(8);
  for (char& c : extra) c = static_cast<char>(random());
  new_data += extra;
  const auto size = [](const std::string& s) { return static_cast<std::int64_t>(s.size()); };
  const std::string control = bzip2(offt(size(old_data)) + offt(size(extra)) + offt(0));
  const std::string diff_stream = bzip2(added);
  const std::string patch = "BSDIFF40" + offt(size(control)) + offt(size(diff_stream)) +
                            offt(size(new_data)) + control + diff_stream + bzip2(extra);
  ASSERT_GT(patch.size(), kLimit);
  const std::string checked = patch + crc(new_data) + crc(old_data);

  struct Case {
    const char* target;
    const char* kind;
    const std::string& data;
    const char* method;
  };
  const Case cases[] = {
      {"stored.bin", "bsdiff", patch, "stored"},
      {"stored_crc.bin", "bsdiff_crc2", checked, "stored"},
      {"deflated.bin", "bsdiff", patch, "deflated"},
      {"deflated_crc.bin", "bsdiff_crc2", checked, "deflated"},
  };
  std::vector<Entry> entries;
  for (const Case& c : cases) {
    write_file(dir / "root" / c.target, old_data);
    entries.push_back({std::string(c.target) + "." + c.kind, c.data, c.method});
  }
  const fs::path archive = make_archive(dir, "diff.zip", entries);
  const Result r =
      patch_apply_limited(dir, {archive.string(), "--root", (dir / "root").string()}, kLimit);
  EXPECT_EQ(r.status, 0) << r.out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_TRUE(read_file(dir / "root" / c.target) == new_data);
  }
#endif
}

}  // namespace
}  // namespace patch_test
