// The host's own page functions and the file module in the real launcher: identity, command
// line, launcher.ini, files under the game root, downloads from a loopback server (with the
// page's cookie), and the client program.
#include "api/api_test_support.hpp"
#include "e2e/http_server.hpp"
#include "e2e/launcher_run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr auto max_wait = 60s;  // a safety bound for a loaded machine, not a timing goal

const fs::path pages = fs::path(LAUNCHER_SOURCE_DIR) / "tests/e2e/pages";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LauncherHostApi, IdentityCommandLineIniFilesDownloadsAndClient) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  HttpServer server(pages);
  api_test::LoopbackServer downloads;
  LauncherRun run("[e2e]\nkey = value from ini\n");
  const fs::path root = run.bin().parent_path();
  std::ofstream(run.bin() / "client.sh") << "#!/bin/sh\necho \"$0 $#\" > \"$(dirname \"$0\")/../client-ran.txt\"\n";
  fs::permissions(run.bin() / "client.sh", fs::perms::owner_all);

  run.start({"--url=" + server.url("/host_api.html?dl=" + std::to_string(downloads.port()) +
                                   "&refused=" + std::to_string(unused_port())),
             "--e2e-flag=yes", "--e2e-empty", "extra-arg"});
  const auto body = server.wait_report("host_api", max_wait);
  ASSERT_TRUE(body) << "no report";
  std::istringstream in(*body);
  std::size_t passed = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ok ", 0) == 0) ++passed;
    else ADD_FAILURE() << line;
  }
  EXPECT_GE(passed, 45u);

  // What the page did, seen from outside.
  EXPECT_EQ(read_file(root / "dl/ok.txt"), "hello world");
  EXPECT_EQ(read_file(root / "dl/cookie.txt"), "secret");
  EXPECT_FALSE(fs::exists(root.parent_path() / "escape.txt"));
  for (int i = 0; i < 1000 && !fs::exists(root / "client-ran.txt"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(root / "client-ran.txt"), (run.bin() / "client.sh").string() + " 0\n");
}

}  // namespace
}  // namespace e2e
