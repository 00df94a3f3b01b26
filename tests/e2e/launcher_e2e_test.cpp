// The real launcher under Xvfb against pages from a local HTTP server: each page runs its checks
// and reports them back over HTTP; the launcher's event record (LAUNCHER_TEST_LOG) shows what
// happened outside the page (titles, error pages, pop-ups sent to the user's browser, alerts).
#include "e2e/http_server.hpp"
#include "e2e/launcher_run.hpp"
#include "e2e/page_report.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/wait.h>

#include <sstream>

namespace e2e {
namespace {

using namespace std::chrono_literals;
constexpr auto kMaxWait = 45s;  // a safety bound for a loaded machine, not a timing goal

// A reference to the function-local static in test_pages(), which lives for the whole program.
const std::filesystem::path& kPages = test_pages();

// The report must hold at least 60 "ok" lines. The title must match its full UTF-8 bytes. has_log
// does not wait, so the alert line must already be logged by the time the title line is seen.
TEST(LauncherPage, BridgeObjectsEchoErrorsCountsAndTitle) {
  HttpServer server(kPages);
  LauncherRun run;
  run.start({"--url=" + server.url("/bridge.html")});
  expect_report(server, "bridge", 60);
  EXPECT_TRUE(run.wait_log(starts_with("title\te2e title \xE2\x9C\x93"), kMaxWait));
  EXPECT_TRUE(run.has_log("dialog\thello \"alert\""));
}

TEST(LauncherPage, SubFrameCallsSettleThereAndForeignFramesGetNoLauncher) {
  HttpServer server(kPages);
  HttpServer foreign(kPages);  // another port: another origin
  LauncherRun run;
  // The second server's port goes in the query so the page can frame a page of the other origin.
  run.start({"--url=" + server.url("/frames.html?foreign=" + std::to_string(foreign.port()))});
  expect_report(server, "frames", 7);
  // A page framed from the foreign origin posts to its own server, so each server's reports are
  // checked separately.
  expect_report(foreign, "foreign", 2);
}

TEST(LauncherPage, OriginsListedInLauncherIniGetLauncher) {
  HttpServer server(kPages);
  HttpServer other(kPages);
  // launcher.ini lists the second server's origin under [security] origins; the page it embeds
  // there reports to `other`, not to `server`.
  LauncherRun run("[security]\norigins = http://127.0.0.1:" + std::to_string(other.port()) + "\n");
  run.start({"--url=" +
             server.url("/embed.html?page=allowed.html&port=" + std::to_string(other.port()))});
  expect_report(other, "allowed", 2);
}

TEST(LauncherPage, LauncherSchemeResources) {
  HttpServer server(kPages);
  LauncherRun run;
  run.start({"--url=" + server.url("/resources.html")});
  expect_report(server, "resources", 12);
}

TEST(LauncherPage, UnnamedPopupsGoExternalNamedOnesOpenWithLauncher) {
  HttpServer server(kPages);
  LauncherRun run;
  run.start({"--url=" + server.url("/popups.html")});
  expect_report(server, "popups", 3);
  expect_report(server, "named-open", 2);
  expect_report(server, "named-link", 2);
  // Each link must be logged as handed to the user's browser, and zero hits proves the engine
  // never fetched it itself.
  for (const char* path : {"/ext-link.html", "/ext-open.html", "/ext-blank.html"}) {
    EXPECT_TRUE(run.wait_log(starts_with("external\t" + server.url(path)), kMaxWait)) << path;
    EXPECT_EQ(server.hits(path), 0) << path << " was loaded by the engine";
  }
  EXPECT_TRUE(run.has_log("external-dropped\tftp://127.0.0.1/dropped"));
}

TEST(LauncherPage, ClosingAPopupKeepsRunningClosingTheLastBrowserEnds) {
  HttpServer server(kPages);
  LauncherRun run;
  run.start({"--url=" + server.url("/close.html")});
  // The page closes its windows itself; wait_exit gives -1 if the launcher is still running at the
  // deadline.
  const int status = run.wait_exit(kMaxWait);
  ASSERT_NE(status, -1) << "the launcher did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(server.hits("/close_popup.html"), 1);
  // A wait of 0 s only checks that the report had already come in before the launcher ended.
  EXPECT_TRUE(server.wait_report("after-popup", 0s)) << "the pop-up's close ended the launcher";
}

TEST(LauncherPage, RefusedConnectionShowsTheErrorPageWithTheUrlEscaped) {
  LauncherRun run;
  // With nothing listening on unused_port, the connection is refused (-102). The entities are sent
  // as literal text in the query.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(unused_port()) + "/start?q=&lt;b&gt;&amp;x";
  run.start({"--url=" + url});
  ASSERT_TRUE(run.wait_log(starts_with("error-page\t-102\t"), kMaxWait));
  std::string failed;
  for (const auto& line : run.log())
    if (line.rfind("error-page\t-102\t", 0) == 0) failed = line.substr(16);
  // The logged URL must still hold the entities as written.
  EXPECT_NE(failed.find("&lt;b&gt;"), std::string::npos) << failed;
  // The title is "Error {code}: {url}": escaped, the entities come back as written.
  EXPECT_TRUE(run.wait_log(
      [&](const std::string& line) { return line == "title\tError -102: " + failed; }, kMaxWait));
}

// One start rule: an optional launcher.ini, an optional command-line argument, and the URL of the
// first page the launcher must finish loading.
struct StartCase {
  const char* name;
  const char* ini;       // {port} is replaced
  const char* argument;  // {port} is replaced; "" for none
  const char* expected;  // the first page loaded; {port} is replaced
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class StartUrl : public ::testing::TestWithParam<StartCase> {};

// Replaces only the first "{port}", which is enough because each field holds at most one.
std::string with_port(std::string text, int port) {
  const auto at = text.find("{port}");
  if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

TEST_P(StartUrl, FirstPageLoaded) {
  const auto& c = GetParam();
  HttpServer server(kPages);
  LauncherRun run(with_port(c.ini, server.port()));
  std::vector<std::string> args;
  // An empty argument means no argument at all, whereas "--url=" passes an empty switch.
  if (*c.argument) args.push_back(with_port(c.argument, server.port()));
  run.start(args);
  ASSERT_TRUE(run.wait_log(starts_with("load-finished\t"), kMaxWait));
  std::string first;
  // Only the first load-finished line counts; later loads are ignored.
  for (const auto& line : run.log())
    if (first.empty() && line.rfind("load-finished\t", 0) == 0) first = line;
  EXPECT_EQ(first, "load-finished\t" + with_port(c.expected, server.port()));
}

// Cases: no ini and no switch load the built-in page; the ini's start URL is used; --url beats the
// ini; an empty --url= falls back to the ini, which is written here as "[URL]" and "Start", so
// section and key match in any letter case.
INSTANTIATE_TEST_SUITE_P(
    Rules, StartUrl,
    ::testing::Values(StartCase{"builtin", "", "", "launcher://test.html"},
                      StartCase{"ini", "[url]\nstart=http://127.0.0.1:{port}/start.html?from=ini\n",
                                "", "http://127.0.0.1:{port}/start.html?from=ini"},
                      StartCase{"switch_wins",
                                "[url]\nstart=http://127.0.0.1:{port}/start.html?from=ini\n",
                                "--url=http://127.0.0.1:{port}/start.html?from=cli",
                                "http://127.0.0.1:{port}/start.html?from=cli"},
                      StartCase{"empty_switch_falls_through",
                                "[URL]\nStart=http://127.0.0.1:{port}/start.html?from=ini\n",
                                "--url=", "http://127.0.0.1:{port}/start.html?from=ini"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
