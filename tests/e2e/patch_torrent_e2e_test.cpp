// The patch and torrent page modules in the real launcher: a page applies archives written by
// mkpatch (and hostile or damaged ones) to the game root through launcher.patch.apply, and a
// page downloads a torrent from a seeding session of this process over loopback.
#include "api/api_test_support.hpp"
#include "e2e/http_server.hpp"
#include "bsdiff.hpp"
#include "e2e/launcher_run.hpp"
#include "torrent/fixture.hpp"
#include "zip_writer.hpp"

#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using torrent_test::random_bytes;
using torrent_test::read_file;
using torrent_test::write_file;

constexpr auto kMaxWait = 60s;  // a safety bound for a loaded machine, not a timing goal

const fs::path kPages = fs::path(LAUNCHER_SOURCE_DIR) / "tests/e2e/pages";

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
         static_cast<std::uint8_t>(s[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) |
                                    static_cast<std::uint8_t>(s[at + 1]) << 8);
}

// The entry names of a ZIP archive in directory order (no comment, no ZIP64, as mkpatch writes).
std::vector<std::string> zip_names(const std::string& zip) {
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(le32(zip, end), 0x06054b50u);
  std::size_t p = le32(zip, end + 16);
  std::vector<std::string> names;
  for (int k = le16(zip, end + 10); k > 0; --k) {
    const std::size_t name_length = le16(zip, p + 28);
    names.push_back(zip.substr(p + 46, name_length));
    p += 46 + name_length + le16(zip, p + 30) + le16(zip, p + 32);
  }
  return names;
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  mkpatch::ZipWriter writer([&out](const std::uint8_t* data, std::size_t n) {
    out.append(reinterpret_cast<const char*>(data), n);
  });
  for (const auto& [name, data] : entries)
    writer.add(name, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  writer.finish();
  return out;
}

// Every regular file below dir, relative, with its bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  return files;
}

// The lines the driver gives for a run over an archive that opens, in the order they reach the
// page: each item's report waits for its name, while the finished record and the driver's own
// fulfilment come at once, so the last item reports after them. errors: the error text of each
// item that fails, by name.
std::vector<std::string> run_lines(const std::string& file, const std::vector<std::string>& names,
                                   const std::map<std::string, std::string>& errors = {}) {
  std::vector<std::string> lines{"apply\t" + file};
  const std::size_t n = names.size();
  auto item = [&](std::size_t i) {
    char progress[32];  // the shortest form that reads back, as JavaScript prints numbers
    const auto r = std::to_chars(progress, progress + sizeof progress,
                                 static_cast<double>(i) / static_cast<double>(n));
    std::string line = "item\t" + names[i] + "\t" + std::string(progress, r.ptr);
    if (auto e = errors.find(names[i]); e != errors.end()) line += "\t" + e->second + "\tError";
    return line;
  };
  for (std::size_t i = 0; i + 1 < n; ++i) lines.push_back(item(i));
  lines.push_back("finished\t1");
  lines.push_back("fulfilled");
  if (n > 0) lines.push_back(item(n - 1));
  return lines;
}

class PatchTorrentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
  }
  HttpServer server{kPages};
  torrent_test::TempDir scratch;
};

TEST_F(PatchTorrentE2E, PageAppliesPatchesToTheGameRoot) {
  LauncherRun run;
  const fs::path root = run.bin().parent_path();
  const std::string root_name = root.filename().string();

  // Old and new game files: one file kept, one changed a little (a binary diff), one changed
  // into something else, one deleted, a folder deleted, files and an empty folder added.
  const fs::path old_dir = scratch.path() / "old";
  const fs::path new_dir = scratch.path() / "new";
  std::string big = random_bytes(96 * 1024, 1);
  write_file(old_dir / "keep.txt", "kept as it is\n");
  write_file(old_dir / "game.bin", big);
  write_file(old_dir / "data/level.txt", "level one\n");
  write_file(old_dir / "gone.txt", "deleted by the patch\n");
  write_file(old_dir / "olddir/inner.txt", "deleted with its folder\n");
  write_file(new_dir / "keep.txt", "kept as it is\n");
  big.replace(1000, 8, "PATCHED!");
  big += "appended tail";
  write_file(new_dir / "game.bin", big);
  write_file(new_dir / "data/level.txt", random_bytes(5000, 2));
  write_file(new_dir / "data/new/added.txt", std::string(20000, 'a'));
  fs::create_directories(new_dir / "emptydir");
  fs::copy(old_dir, root, fs::copy_options::recursive);

  const std::string command = std::string(LAUNCHER_BIN_DIR) + "/mkpatch -q -j1 " +
                              old_dir.string() + " " + new_dir.string() + " -o " +
                              (root / "patch.zip").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string archive = read_file(root / "patch.zip");
  const std::vector<std::string> names = zip_names(archive);
  ASSERT_GE(names.size(), 5u);

  // A damaged copy (its end record cut off), a copy outside the game root, and an archive of
  // hand-made items: two that point outside the game root around one that is fine.
  write_file(root / "damaged.zip", archive.substr(0, archive.size() - 22));
  write_file(root.parent_path() / (root_name + ".outside.zip"), archive);
  const fs::path victim = root.parent_path() / (root_name + ".victim");
  const fs::path evil = root.parent_path() / (root_name + ".evil");
  struct RemoveOutside {
    std::vector<fs::path> paths;
    ~RemoveOutside() {
      std::error_code ec;
      for (const auto& p : paths) fs::remove(p, ec);
    }
  } remove_outside{{victim, evil, root.parent_path() / (root_name + ".outside.zip")}};
  write_file(victim, "outside the game root");
  write_file(root / "escape.zip", make_zip({{"../" + root_name + ".evil.raw", "x"},
                                            {"../" + root_name + ".victim.delete", ""},
                                            {"inside.txt.raw", "inside"}}));

  const std::vector<std::string> runs = {
      "patch.zip", "patch.zip", "damaged.zip", "missing.zip", "../" + root_name + ".outside.zip",
      "escape.zip"};
  std::string query;
  for (const auto& r : runs) query += (query.empty() ? "" : ",") + r;
  run.start({"--url=" + server.url("/patch.html?runs=" + query)});
  const auto body = server.wait_report("patch", kMaxWait);
  ASSERT_TRUE(body) << "no report";

  std::vector<std::string> want = {"same\ttrue"};
  for (const auto& line : run_lines("patch.zip", names)) want.push_back(line);
  // Applied once more: what is gone stays gone, what is whole is written again, and the binary
  // diff refuses the file that is no longer its old version (which stays as it is).
  for (const auto& line : run_lines("patch.zip", names,
                                    {{"gone.txt.delete", "file.delete:system:2"},
                                     {"olddir/inner.txt.delete", "file.delete:system:3"},
                                     {"olddir/.delete", "dir.delete:system:2"},
                                     {"game.bin.bsdiff_crc2", "bsdiff.crc_old:system:0"}}))
    want.push_back(line);
  for (const auto& [file, error] : std::vector<std::pair<std::string, std::string>>{
           {"damaged.zip", "zip.eocd:system:11"},
           {"missing.zip", "zip.open:system:2"},
           {"../" + root_name + ".outside.zip", "zip.open:system:161"}}) {
    want.push_back("apply\t" + file);
    want.push_back("rejected\t" + error + "\tError");
  }
  for (const auto& line :
       run_lines("escape.zip",
                 {"../" + root_name + ".evil.raw", "../" + root_name + ".victim.delete",
                  "inside.txt.raw"},
                 {{"../" + root_name + ".evil.raw", "dir.create:system:161"},
                  {"../" + root_name + ".victim.delete", "file.delete:system:161"}}))
    want.push_back(line);
  EXPECT_EQ(split(*body, '\n'), want);

  // The game root now holds the new files byte for byte, beside the launcher's own.
  auto now = tree(root);
  for (const auto& [name, data] : tree(new_dir)) {
    EXPECT_EQ(now[name], data) << name;
    now.erase(name);
  }
  EXPECT_EQ(now.erase("inside.txt"), 1u);
  for (const auto& [name, data] : now)
    EXPECT_TRUE(name.rfind("bin/", 0) == 0 || name.rfind("cache/", 0) == 0 ||
                name.rfind("run/", 0) == 0 || name == "events.log" || name.ends_with(".zip"))
        << "left over: " << name;
  EXPECT_FALSE(fs::exists(root / "olddir"));
  EXPECT_TRUE(fs::is_directory(root / "emptydir"));
  EXPECT_EQ(read_file(victim), "outside the game root");
  EXPECT_FALSE(fs::exists(evil));
}

// The launcher with a vendor key in launcher.ini: a page applies the archive mkpatch signed
// with it and sees every tampered or unsigned one refused, its targets untouched.
TEST_F(PatchTorrentE2E, PageAppliesOnlySignedPatchesWithAKey) {
  const fs::path keys = scratch.path() / "keys";
  fs::create_directories(keys);
  const std::string keygen = std::string("minisign -G -W -p ") + (keys / "vendor.pub").string() +
                             " -s " + (keys / "vendor.key").string() + " > /dev/null";
  ASSERT_EQ(std::system(keygen.c_str()), 0);
  const std::string key_line = split(read_file(keys / "vendor.pub"), '\n').at(1);
  LauncherRun run("[trust]\nkeys = " + key_line + "\n");
  const fs::path root = run.bin().parent_path();

  const fs::path old_dir = scratch.path() / "old";
  const fs::path new_dir = scratch.path() / "new";
  const fs::path newer_dir = scratch.path() / "newer";
  write_file(old_dir / "a.txt", "version one\n");
  write_file(new_dir / "a.txt", "version two, signed\n");
  write_file(new_dir / "b.bin", random_bytes(3000, 3));
  fs::copy(new_dir, newer_dir, fs::copy_options::recursive);
  write_file(newer_dir / "b.bin", random_bytes(3000, 4));
  fs::copy(old_dir, root, fs::copy_options::recursive);
  const auto mkpatch = [&](const fs::path& from, const fs::path& to, const std::string& out,
                           const std::string& sign) {
    const std::string command = std::string(LAUNCHER_BIN_DIR) + "/mkpatch -q -j1 " + from.string() +
                                " " + to.string() + " -o " + (root / out).string() + sign;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  const std::string sign = " --sign " + (keys / "vendor.key").string() + " --sequence ";
  mkpatch(old_dir, new_dir, "signed.zip", sign + "10");
  mkpatch(old_dir, new_dir, "unsigned.zip", "");
  mkpatch(new_dir, newer_dir, "newer.zip", sign + "11");
  const std::string signed_zip = read_file(root / "signed.zip");
  // altered.zip: one byte of the signed directory (a CRC-32) changed.
  std::string altered = signed_zip;
  altered[le32(altered, altered.rfind(std::string("PK\x05\x06", 4)) + 16) + 16] ^= 1;
  write_file(root / "altered.zip", altered);
  // data.zip: newer.zip with one byte of its only item's data changed.
  std::string data = read_file(root / "newer.zip");
  ASSERT_EQ(zip_names(data.substr(0, data.rfind(std::string("PK\x05\x06", 4)) + 22)).size(), 1u);
  data[30 + le16(data, 26) + le16(data, 28) + 100] ^= 1;
  write_file(root / "data.zip", data);

  run.start(
      {"--url=" + server.url("/patch.html?runs=altered.zip,unsigned.zip,signed.zip,data.zip")});
  const auto body = server.wait_report("patch", kMaxWait);
  ASSERT_TRUE(body) << "no report";
  std::vector<std::string> want = {"same\ttrue", "apply\taltered.zip",
                                   "rejected\tsign.signature:system:0\tError",
                                   "apply\tunsigned.zip", "rejected\tsign.missing:system:0\tError"};
  std::vector<std::string> signed_names;
  for (const auto& name :
       zip_names(signed_zip.substr(0, signed_zip.rfind(std::string("PK\x05\x06", 4)) + 22)))
    signed_names.push_back(name);
  for (const auto& line : run_lines("signed.zip", signed_names)) want.push_back(line);
  for (const auto& line :
       run_lines("data.zip", {"b.bin.raw"}, {{"b.bin.raw", "sign.hash:system:0"}}))
    want.push_back(line);
  EXPECT_EQ(split(*body, '\n'), want);

  // The signed release is in place; the tampered item left its target as it was.
  EXPECT_EQ(read_file(root / "a.txt"), read_file(new_dir / "a.txt"));
  EXPECT_EQ(read_file(root / "b.bin"), read_file(new_dir / "b.bin"));
  // The player's data folder (the writable launcher's own data/) remembers the newest sequence
  // applied with the key: 10; 11 failed its item, so it was not applied.
  const std::string sequences = read_file(run.bin() / "data/signed-sequences");
  EXPECT_NE(sequences.find(" 10\n"), std::string::npos) << sequences;
  EXPECT_EQ(sequences.find(" 11\n"), std::string::npos) << sequences;
}

TEST_F(PatchTorrentE2E, PageDownloadsATorrentFromALoopbackSeeder) {
  // The page's session keeps the port the system gave it and finds the seeder, whose port came
  // from the system too, through a tracker on loopback.
  torrent_test::HttpServer torrents;
  torrent_test::Tracker tracker(torrents);
  const fs::path seed_dir = scratch.path() / "seed";
  const fs::path torrent_file = scratch.path() / "content.torrent";
  torrent_test::make_torrent(seed_dir, "content",
                             {{"a.bin", 300 * 1024}, {"sub/b.bin", 70 * 1024 + 5}, {"c.txt", 10}},
                             torrent_file, 16 * 1024, tracker.url());
  torrent_test::Seeder seeder(torrent_file, seed_dir);
  torrents.serve("/content.torrent", 200, read_file(torrent_file));

  LauncherRun run;
  const fs::path root = run.bin().parent_path();
  run.start({"--url=" + server.url("/torrent.html?torrent=" + torrents.url("/content.torrent"))});
  const auto body = server.wait_report("torrent", kMaxWait);
  ASSERT_TRUE(body) << "no report";
  const auto lines = split(*body, '\n');
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "result finished") << *body;
  ASSERT_EQ(lines.front().rfind("status\t", 0), 0u) << *body;
  EXPECT_NE(lines.front().find("\"finished\":true"), std::string::npos) << lines.front();

  // Alerts reached the page's handler as (number, type, string, record object).
  std::vector<std::string> types;
  for (const auto& line : lines) {
    const auto fields = split(line, '\t');
    if (fields.empty() || fields[0] != "alert") continue;
    ASSERT_EQ(fields.size(), 5u) << line;
    EXPECT_GT(std::stoi(fields[1]), 0) << line;
    EXPECT_EQ(fields[3], "string") << line;
    EXPECT_EQ(fields[4].front(), '{') << line;
    types.push_back(fields[2]);
  }
  for (const char* type : {"listen_succeeded_alert", "add_torrent_alert", "torrent_finished_alert"})
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type << " in " << *body;

  for (const char* name : {"a.bin", "sub/b.bin", "c.txt"})
    EXPECT_EQ(read_file(root / "content" / name), read_file(seed_dir / "content" / name)) << name;
  // The session's client came from the torrent module, which stays loaded after session_stop.
  EXPECT_TRUE(run.maps("liblauncher-torrent.so"));
  EXPECT_TRUE(run.maps("libtorrent-rasterbar.so"));
}

TEST_F(PatchTorrentE2E, NoTorrentsSwitchRefusesSessionsAndTheOneCallDownload) {
  torrent_test::HttpServer torrents;
  torrents.serve("/content.torrent", 200, "d4:infoe");
  LauncherRun run;
  run.start({"--no-torrents", "--url=" + server.url("/torrent.html?mode=off&torrent=" +
                                                    torrents.url("/content.torrent"))});
  const auto body = server.wait_report("torrent", kMaxWait);
  ASSERT_TRUE(body) << "no report";
  // No session, so no status record and no progress report; the one-call download rejects with
  // the first refusal (its session_stop and add_url are refused as well).
  EXPECT_EQ(split(*body, '\n'), (std::vector<std::string>{
                                    "get_status\tfulfilled\t{}",
                                    "pause\trejected\t:system:21",
                                    "session_start\trejected\ttorrents are disabled",
                                    "add\trejected\ttorrents are disabled",
                                    "add_url\trejected\t:system:21",
                                }));
}

// Without its torrent module (gone, or a file of another build in its place) the launcher starts
// and serves the page: a session start rejects as a client that cannot be created does, the
// log says why, the other calls answer as without a session, and the launcher ends in order.
TEST_F(PatchTorrentE2E, WithoutTheTorrentModuleSessionsFailAndTheLauncherGoesOn) {
  torrent_test::HttpServer torrents;
  torrents.serve("/content.torrent", 200, "d4:infoe");
  const struct {
    const char* name;
    const char* in_its_place;  // a file of the build put there under the module's name
    const char* logged;
  } cases[] = {
      {"missing", nullptr, "liblauncher-torrent.so: cannot open shared object file"},
      {"another build", "liblauncher-net.so",
       "liblauncher-torrent.so is not of this launcher's build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer pages{kPages};
    LauncherRun run;
    const fs::path module = run.bin() / "liblauncher-torrent.so";
    fs::remove(module);
    if (c.in_its_place) fs::copy_file(run.bin() / c.in_its_place, module);
    run.start({"--url=" +
               pages.url("/torrent.html?mode=off&torrent=" + torrents.url("/content.torrent"))});
    const auto body = pages.wait_report("torrent", kMaxWait);
    ASSERT_TRUE(body) << "no report";
    EXPECT_EQ(split(*body, '\n'), (std::vector<std::string>{
                                      "get_status\tfulfilled\t{}",
                                      "pause\trejected\t:system:21",
                                      "session_start\trejected\tcannot load the torrent client",
                                      "add\trejected\tcannot load the torrent client",
                                      "add_url\trejected\t:system:21",
                                  }));
    EXPECT_FALSE(run.maps("libtorrent-rasterbar.so"));
    const std::string log = read_file(run.bin() / "data" / "debug.log");
    EXPECT_NE(log.find("cannot load the torrent client: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    const int status = run.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A .torrent server that drips: other page calls answer while add_url waits, and closing the
// launcher does not wait for the download (whose own limit is minutes away).
TEST_F(PatchTorrentE2E, DrippingTorrentServerHoldsNeitherCallsNorExit) {
  api_test::LoopbackServer dripping;
  LauncherRun run;
  const fs::path root = run.bin().parent_path();
  write_file(root / "note.txt", "plain text");
  run.start({"--url=" +
             server.url("/torrent.html?mode=drip&file=note.txt&torrent=" + dripping.url("/drip"))});
  const auto body = server.wait_report("drip", kMaxWait);
  ASSERT_TRUE(body) << "no report";
  EXPECT_EQ(split(*body, '\n'), (std::vector<std::string>{
                                    "echo\tping\twhile add_url",
                                    "read\tplain text\twhile add_url",
                                }));
  // A bound against hanging, not a speed goal: waiting for the download would take minutes.
  const int status = run.wait_exit(30s);
  ASSERT_NE(status, -1) << "the launcher did not end while the server dripped";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Asked to end (SIGTERM, as a session logout does) while a torrent seeds or a download waits
// for its server, the launcher shuts down in order and exits with status 0.
TEST_F(PatchTorrentE2E, StoppedWhileSeedingOrDownloadingExitsWithZero) {
  const fs::path seed_dir = scratch.path() / "seed";
  const fs::path torrent_file = scratch.path() / "content.torrent";
  const std::vector<torrent_test::ContentFile> files = {{"a.bin", 100 * 1024}, {"c.txt", 10}};
  torrent_test::make_torrent(seed_dir, "content", files, torrent_file, 16 * 1024);

  // A download server that takes the request and answers only when the test is over.
  std::promise<void> requested;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  torrent_test::HttpServer holding;
  holding.handle("/hold", [&requested, released](const std::string&, const std::string&) {
    try {
      requested.set_value();
    } catch (const std::future_error&) {  // asked again
    }
    released.wait_for(kMaxWait);
    return std::make_pair(503, std::string("too late"));
  });
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release};
  torrent_test::HttpServer torrents;
  torrents.serve("/content.torrent", 200, read_file(torrent_file));

  const struct {
    const char* what;
    std::string query;
  } cases[] = {
      {"seeding", "mode=seed&torrent=" + torrents.url("/content.torrent")},
      {"downloading", "mode=download&url=" + holding.url("/hold")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherRun run;
    const fs::path root = run.bin().parent_path();
    for (const auto& f : files)
      write_file(root / "content" / f.name, read_file(seed_dir / "content" / f.name));
    run.start({"--url=" + server.url("/busy.html?" + c.query)});
    if (std::string(c.what) == "seeding") {
      const auto body = server.wait_report("busy", kMaxWait);
      ASSERT_TRUE(body) << "no report";
      EXPECT_NE(body->find("\"state\":\"seeding\""), std::string::npos) << *body;
    } else {
      ASSERT_EQ(requested.get_future().wait_for(kMaxWait), std::future_status::ready)
          << "the download did not reach its server";
    }
    const int status = run.stop();
    ASSERT_NE(status, -1) << "the launcher did not end when asked to";
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Asked to end while a patch item is being written (a binary diff of a few MiB, whose new file
// is on its way in a temporary file beside the target), the launcher exits with status 0; the
// target holds its old or its new content, never a mix, and no temporary file is left.
TEST_F(PatchTorrentE2E, StoppedWhilePatchingExitsWithZero) {
  const std::string old_data = random_bytes(8 << 20, 4);
  std::string new_data = old_data;
  for (std::size_t at = 1000; at < new_data.size(); at += 64 * 1024)
    new_data.replace(at, 6, "CHANGE");
  new_data += random_bytes(64 * 1024, 5);
  const auto span_of = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::vector<std::uint8_t> diff =
      mkpatch::make_bsdiff_crc2(span_of(old_data), span_of(new_data));

  LauncherRun run;
  const fs::path root = run.bin().parent_path();
  const fs::path target = root / "data" / "big.bin";
  write_file(target, old_data);
  write_file(root / "big.zip",
             make_zip({{"data/big.bin.bsdiff_crc2", std::string(diff.begin(), diff.end())}}));
  run.start({"--url=" + server.url("/busy.html?mode=patch&file=big.zip")});

  // The item runs from its temporary file's creation to its rename: a bounded poll for it, which
  // also ends should the page report that the whole patch was applied first.
  bool running = false;
  testing_support::wait_until(
      [&] {
        running = !testing_support::write_temporaries(target.parent_path()).empty();
        return running || server.hits("/report/busy") != 0;
      },
      kMaxWait, 1ms);
  ASSERT_TRUE(running) << "the item was not seen running (its report: "
                       << server.wait_report("busy", 0ms).value_or("none") << ")";

  const int status = run.stop();
  ASSERT_NE(status, -1) << "the launcher did not end when asked to";
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The stop ends the item at its next chunk, leaving the old content; the item may also have
  // finished between the poll seeing its temporary file and the stop. Either way: one whole
  // version, no temporary file.
  const std::string now = read_file(target);
  EXPECT_TRUE(now == old_data || now == new_data)
      << "a mix of old and new: " << now.size() << " bytes";
  EXPECT_EQ(testing_support::write_temporaries(target.parent_path()), std::vector<fs::path>{});
}

}  // namespace
}  // namespace e2e
