/*
 * Tests origin_of and OriginPolicy. origin_of reduces a URI to its lower-cased scheme and host,
 * plus a port only when it is not the scheme's default. OriginPolicy collects allowed origins from
 * a start URL and a list of extra URLs. A document without a usable origin maps to "null", which
 * no policy allows. launcher: origins are allowed without being stored, and a file: start page
 * allows only its own folder.
 */
#include "browser/origin.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace browser {
namespace {

// A URI and the origin text origin_of must return for it.
struct OriginCase {
  const char* uri;
  const char* origin;
};

// Shows the URI as the case name in failure output.
void PrintTo(const OriginCase& c, std::ostream* os) {
  *os << c.uri;
}

class OriginOf : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginOf, SchemeHostAndNonDefaultPort) {
  EXPECT_EQ(origin_of(GetParam().uri), GetParam().origin);
}

INSTANTIATE_TEST_SUITE_P(
    Uris, OriginOf,
    ::testing::Values(OriginCase{"http://Example.COM/path?q#f", "http://example.com"},
                      OriginCase{"http://example.com:80/", "http://example.com"},
                      OriginCase{"https://example.com:443/x", "https://example.com"},
                      OriginCase{"https://example.com:8443/x", "https://example.com:8443"},
                      OriginCase{"http://127.0.0.1:8080/a.html", "http://127.0.0.1:8080"},
                      OriginCase{"HTTP://user:pw@host/", "http://host"},
                      OriginCase{"launcher://test.html", "launcher://test.html"},
                      OriginCase{"launcher:error.html", "launcher://"},
                      OriginCase{"about:blank", "null"}, OriginCase{"about:srcdoc", "null"},
                      OriginCase{"data:text/html,hi", "null"}, OriginCase{"", "null"},
                      OriginCase{"not a uri", "null"},
                      OriginCase{"file:///srv/game/page/index.html", "file:///srv/game/page/"},
                      OriginCase{"file://remote.host/share/x.html", "null"},
                      OriginCase{"blob:http://127.0.0.1:8080/1b2c", "null"}));

// Entries may be separated by commas, semicolons or spaces, as this list mixes them. A listed URL
// counts only by its origin, so its path is ignored. "bad" gives no origin, which leaves three
// stored origins: the start page's and the two listed.
TEST(OriginPolicy, StartOriginLauncherSchemeAndListedOrigins) {
  const auto policy = OriginPolicy::for_start_url(
      "https://game.example.com/launcher/index.html",
      " http://cdn.example.com:8080, https://shop.example.com/any/path ;bad");
  EXPECT_TRUE(policy.allows("https://game.example.com"));
  EXPECT_TRUE(policy.allows("http://cdn.example.com:8080"));
  EXPECT_TRUE(policy.allows("https://shop.example.com"));
  EXPECT_TRUE(policy.allows("launcher://test.html"));
  EXPECT_TRUE(policy.allows("launcher://"));
  EXPECT_FALSE(policy.allows("http://game.example.com"));       // other scheme
  EXPECT_FALSE(policy.allows("https://game.example.com:444"));  // other port
  EXPECT_FALSE(policy.allows("https://evil.example.com"));
  EXPECT_FALSE(policy.allows("null"));
  EXPECT_FALSE(policy.allows(""));
  EXPECT_EQ(policy.origins().size(), 3u);
}

// about:blank, the data: URL and the literal null all give "null", which is never stored, so the
// policy ends up empty.
TEST(OriginPolicy, FramesWithoutOriginAreNeverAllowed) {
  const auto policy = OriginPolicy::for_start_url("about:blank", "data:text/html,x null");
  EXPECT_TRUE(policy.origins().empty());
  EXPECT_FALSE(policy.allows("null"));
}

// Only the start page's folder is allowed. Listed file: URLs are ignored, even a parent folder, so
// one origin is stored. A subfolder's document passes, but a path with .. or a sibling like pages/
// does not.
TEST(OriginPolicy, FileStartPageAllowsItsOwnFolderOnly) {
  const auto policy = OriginPolicy::for_start_url("file:///srv/game/page/index.html?x#y",
                                                  "file:///etc/passwd file:///srv/game/");
  struct Case {
    const char* uri;
    bool allowed;
  };
  for (const Case& c :
       {Case{"file:///srv/game/page/index.html", true},
        Case{"file:///srv/game/page/other.html", true},
        Case{"file:///srv/game/page/sub/frame.html", true},
        Case{"file:///srv/game/page/../secret.html", false},
        Case{"file:///srv/game/pages/x.html", false}, Case{"file:///srv/game/x.html", false},
        Case{"file:///etc/passwd", false}, Case{"file:///index.html", false}})
    EXPECT_EQ(policy.allows(origin_of(c.uri)), c.allowed) << c.uri;
  EXPECT_EQ(policy.origins().size(), 1u);
  // A web start page allows no file: document at all.
  EXPECT_FALSE(OriginPolicy::for_start_url("https://game.example.com/", "")
                   .allows(origin_of("file:///srv/game/page/index.html")));
}

}  // namespace
}  // namespace browser
