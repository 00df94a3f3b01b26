// patch-apply, the command: its records, exit codes and arguments, and a kill in the middle of
// a large item that leaves the old target whole.

#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace patch_test {
namespace {

const std::string kPatchApply = LAUNCHER_BIN_DIR "/patch-apply";

struct Result {
  int status = -1;
  std::string out;
};

// Runs patch-apply with args; stdout captured, stderr dropped.
Result patch_apply(const TempDir& dir, const std::vector<std::string>& args) {
  const fs::path out = dir / "stdout.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {kPatchApply};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  Result r;
  pid_t pid = 0;
  if (posix_spawn(&pid, kPatchApply.c_str(), &actions, nullptr, raw.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = read_file(out);
  return r;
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
  const Result r = patch_apply(dir, {archive.string(), "--root", (dir / "root").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"file_name\": \"data/a.txt.raw\", \"progress\": 0}\n"
            "{\"file_name\": \"old.bin.bsdiff_crc\", \"progress\": 0.3333333333333333, "
            "\"error_text\": \"bsdiff.crc_old:system:0\"}\n"
            "{\"file_name\": \"quote\\\".raw\", \"progress\": 0.6666666666666666}\n"
            "{\"finished\": true, \"progress\": 1}\n");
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
      {{empty.string(), "--root", root}, 0, "{\"finished\": true, \"progress\": 1}\n"},
      {{"--root=" + root, empty.string()}, 0, "{\"finished\": true, \"progress\": 1}\n"},
      {{(dir / "missing.zip").string(), "--root", root},
       1,
       "{\"error_text\": \"zip.open:system:2\"}\n"},
      {{(dir / "garbage.zip").string(), "--root", root},
       1,
       "{\"error_text\": \"zip.eocd:system:11\"}\n"},
      {{"", "--root", root}, 0, ""},
      {{empty.string()}, 2, ""},
      {{"--root", root}, 2, ""},
      {{empty.string(), "--root", (dir / "nowhere").string()}, 2, ""},
      {{empty.string(), "--root", root, "--bogus"}, 2, ""},
      {{"--help"}, 0, "Usage: patch-apply ARCHIVE --root DIR\n..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args.front());
    const Result r = patch_apply(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out.size() > 3 && c.out.substr(c.out.size() - 3) == "...") {
      EXPECT_EQ(r.out.substr(0, c.out.size() - 3), c.out.substr(0, c.out.size() - 3));
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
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
  for (const auto& e : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("." + target.filename().string() + ".", 0) == 0 && name.size() > 4 &&
        name.substr(name.size() - 4) == ".tmp")
      return static_cast<std::int64_t>(e.file_size(ec));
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
  bool writing = false;
  for (int i = 0; i < 20000 && !writing; ++i) {
    writing = temp_size(dir / "root/big.bin") >= 4 * 1024 * 1024;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(writing) << "the item never started writing";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the item finished before the kill";
  EXPECT_EQ(read_file(dir / "root/big.bin"), old_content);
}

}  // namespace
}  // namespace patch_test
