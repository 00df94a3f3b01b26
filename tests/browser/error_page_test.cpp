/*
 * Tests the error page and the mapping of errors to engine numbers. build_error_page fills a
 * template's {url}, {error} and {code} placeholders with HTML-escaped values.
 * net_error_from_gerror turns a GError's domain and code into a negative engine number, -2 for
 * what it does not know.
 */
#include "browser/error_page.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <ostream>
#include <webkit2/webkit2.h>

namespace browser {
namespace {

// Each placeholder is replaced at every occurrence, as the doubled {url} in the first row shows.
TEST(ErrorPage, ReplacesEveryPlaceholderInOrder) {
  EXPECT_EQ(build_error_page("{url}|{error}|{code}|{url}", "http://a/", "Refused", -102),
            "http://a/|Refused|-102|http://a/");
  // "{code}" arriving with the URL is replaced too: it is replaced last.
  EXPECT_EQ(build_error_page("{url} {code}", "http://a/{code}", "e", 7), "http://a/7 7");
  // "{url}" arriving with the error text is not: the URL was replaced first.
  EXPECT_EQ(build_error_page("{error}", "u", "x{url}", 1), "x{url}");
  EXPECT_EQ(build_error_page("no placeholders", "u", "e", 1), "no placeholders");
  // Empty values and a zero code still replace their placeholders.
  EXPECT_EQ(build_error_page("{code}", "", "", 0), "0");
}

// Angle brackets, ampersands and both quote kinds are escaped. Text already escaped, like "&amp;",
// is escaped again, and non-ASCII UTF-8 passes unchanged.
TEST(ErrorPage, InsertsValuesHtmlEscaped) {
  EXPECT_EQ(build_error_page("<p>{url}</p><p>{error}</p>",
                             "http://h/?q=<script>alert('x')</script>&a=\"b\"", "<b>&amp;</b>", -2),
            "<p>http://h/?q=&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;a=&quot;b&quot;</p>"
            "<p>&lt;b&gt;&amp;amp;&lt;/b&gt;</p>");
  EXPECT_EQ(html_escape("plain \xC3\xA9"), "plain \xC3\xA9");
}

// The domain is kept as a function and called inside the test, so its quark is looked up when the
// case runs.
struct GErrorCase {
  GQuark (*domain)();
  int code;
  int expected;
};

// Names each parameterized case by its code in test output.
void PrintTo(const GErrorCase& c, std::ostream* os) {
  *os << c.code;
}

GQuark network_domain() {
  return WEBKIT_NETWORK_ERROR;
}
GQuark policy_domain() {
  return WEBKIT_POLICY_ERROR;
}
GQuark io_domain() {
  return G_IO_ERROR;
}
GQuark resolver_domain() {
  return G_RESOLVER_ERROR;
}
GQuark launcher_domain() {
  return launcher_net_error_quark();
}
GQuark other_domain() {
  return g_quark_from_static_string("something-else");
}

class NetError : public ::testing::TestWithParam<GErrorCase> {};

TEST_P(NetError, MapsToTheEngineNumber) {
  const auto& c = GetParam();
  // A real GError is built for each case and freed after the mapping.
  GError* error = g_error_new_literal(c.domain(), c.code, "text");
  EXPECT_EQ(net_error_from_gerror(error), c.expected);
  g_error_free(error);
}

// Several different errors map to -3. A code in the launcher's own error domain passes through
// unchanged, and an unknown domain gives -2 whatever its code.
INSTANTIATE_TEST_SUITE_P(
    Errors, NetError,
    ::testing::Values(GErrorCase{io_domain, G_IO_ERROR_CONNECTION_REFUSED, -102},
                      GErrorCase{resolver_domain, G_RESOLVER_ERROR_NOT_FOUND, -105},
                      GErrorCase{policy_domain, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, -302},
                      GErrorCase{network_domain, WEBKIT_NETWORK_ERROR_CANCELLED, -3},
                      GErrorCase{policy_domain,
                                 WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, -3},
                      GErrorCase{io_domain, G_IO_ERROR_TIMED_OUT, -7},
                      GErrorCase{io_domain, G_IO_ERROR_CANCELLED, -3},
                      GErrorCase{launcher_domain, -6, -6},
                      GErrorCase{network_domain, WEBKIT_NETWORK_ERROR_FAILED, -2},
                      GErrorCase{other_domain, 5, -2}));

TEST(NetError, NoErrorIsAPlainFailure) {
  // A null error maps to the same -2 as an unknown one.
  EXPECT_EQ(net_error_from_gerror(nullptr), -2);
}

}  // namespace
}  // namespace browser
