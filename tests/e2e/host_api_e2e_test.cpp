// The host's own page functions and the file module in the real launcher: identity, command
// line, launcher.ini, downloads from a loopback server (with the page's cookie), the client
// program, files under the game root.
#include "api/api_test_support.hpp"
#include "e2e/http_server.hpp"
#include "e2e/launcher_run.hpp"
#include "e2e/page_report.hpp"

#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr auto kMaxWait = 60s;  // a safety bound for a loaded machine, not a timing goal

const fs::path kPages = fs::path(LAUNCHER_SOURCE_DIR) / "tests/e2e/pages";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LauncherHostApi : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
  }
  std::string page(const std::string& name) const {
    return "--url=" + server.url("/" + name + "?dl=" + std::to_string(downloads.port()) +
                                 "&refused=" + std::to_string(unused_port()));
  }

  HttpServer server{kPages};
  api_test::LoopbackServer downloads;
};

TEST_F(LauncherHostApi, IdentityCommandLineIniDownloadsAndClient) {
  LauncherRun run("[e2e]\nkey = value from ini\n");
  const fs::path root = run.bin().parent_path();
  fs::create_directories(root / "dl");
  std::ofstream(run.bin() / "client.sh")
      << "#!/bin/sh\necho \"$0 $#\" > \"$(dirname \"$0\")/../client-ran.txt\"\n";
  fs::permissions(run.bin() / "client.sh", fs::perms::owner_all);

  run.start({page("host_api.html"), "--e2e-flag=yes", "--e2e-empty", "extra-arg"});
  const auto body = server.wait_report("host_api", kMaxWait);
  ASSERT_TRUE(body) << "no report";
  EXPECT_GE(passed_lines("host_api", *body), 29u);

  EXPECT_EQ(read_file(root / "dl/ok.txt"), "hello world");
  EXPECT_EQ(read_file(root / "dl/404.txt"), "status 404");  // the body of a failure stays
  EXPECT_EQ(read_file(root / "dl/back.txt"), "hello world");
  EXPECT_EQ(read_file(root / "dl/second.txt"), "hello world");
  EXPECT_FALSE(fs::exists(root / "dl/ftp.txt"));
  EXPECT_TRUE(run.maps("liblauncher-net.so"));  // loaded by the first download
  EXPECT_TRUE(run.maps("libcurl.so"));
  EXPECT_FALSE(fs::exists(root.parent_path() / "escape.txt"));
  testing_support::wait_until([&] { return fs::exists(root / "client-ran.txt"); }, 10s);
  EXPECT_EQ(read_file(root / "client-ran.txt"), (run.bin() / "client.sh").string() + " 0\n");
}

// The HTTP client and libcurl are loaded by the first transfer, the torrent client and
// libtorrent by the first torrent session (patch_torrent_e2e_test.cpp), neither by a start.
TEST_F(LauncherHostApi, StartLoadsNoHttpOrTorrentClient) {
  LauncherRun run;
  run.start({"--url=launcher://test.html"});
  ASSERT_TRUE(run.wait_log(
      [](const std::string& line) { return line.rfind("load-finished\t", 0) == 0; }, kMaxWait));
  for (const char* library : {"liblauncher-net.so", "libcurl.so", "liblauncher-torrent.so",
                              "libtorrent-rasterbar.so", "libssl.so"})
    EXPECT_FALSE(run.maps(library)) << library;
}

TEST_F(LauncherHostApi, FileModuleAndItsHelpers) {
  LauncherRun run;
  // A FIFO and a link to a device in the game root: each call on them must fail at once.
  const fs::path special = run.bin().parent_path() / "special";
  fs::create_directories(special);
  ASSERT_EQ(::mkfifo((special / "pipe").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", special / "zero");
  run.start({page("host_files.html")});
  const auto body = server.wait_report("host_files", kMaxWait);
  ASSERT_TRUE(body) << "no report";
  if (body->rfind("skip", 0) == 0) GTEST_SKIP() << *body << " (not in the launcher's registry yet)";
  EXPECT_GE(passed_lines("host_files", *body), 31u);
  EXPECT_EQ(read_file(run.bin().parent_path() / "files/helper.txt"), "by helper");
  EXPECT_EQ(fs::status(special / "pipe").type(), fs::file_type::fifo);
}

// A lone surrogate in a page string becomes U+FFFD and the text after it is kept: the call
// names the file the page meant, never a shorter name.
TEST_F(LauncherHostApi, LoneSurrogatesInPageStringsBecomeReplacementCharacters) {
  LauncherRun run;
  const fs::path files = run.bin().parent_path() / "files";
  fs::create_directories(files);
  std::ofstream(files / "keep") << "kept";
  std::ofstream(files / "keep\xEF\xBF\xBD.bak") << "to remove";
  run.start({page("host_strings.html")});
  const auto body = server.wait_report("host_strings", kMaxWait);
  ASSERT_TRUE(body) << "no report";
  EXPECT_EQ(passed_lines("host_strings", *body), 8u);
  EXPECT_EQ(read_file(files / "keep"), "kept");
  EXPECT_FALSE(fs::exists(files / "keep\xEF\xBF\xBD.bak"));
  EXPECT_EQ(read_file(files / "save\xEF\xBF\xBD.txt"), "one\xEF\xBF\xBDtwo");
  EXPECT_FALSE(fs::exists(files / "save"));
  EXPECT_FALSE(fs::exists(files / "save.txt"));
}

// Needs the browser host to install api::set_cookie_provider over the engine's cookie store.
TEST_F(LauncherHostApi, CookieOfThePageGoesWithTheDownload) {
  LauncherRun run;
  run.start({page("host_cookie.html")});
  const auto body = server.wait_report("host_cookie", kMaxWait);
  ASSERT_TRUE(body) << "no report";
  EXPECT_GE(passed_lines("host_cookie", *body), 1u);
  EXPECT_EQ(read_file(run.bin().parent_path() / "cookie.txt"), "secret");
}

}  // namespace
}  // namespace e2e
