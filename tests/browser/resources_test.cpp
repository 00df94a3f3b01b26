/*
 * Tests the bundled resources. resource_name_from_url takes what follows a URL's last colon or
 * slash. find_resource looks that name up among the bundled files, ignoring case. lookup_resource
 * combines the two and falls back to a fixed not-found text. content_type_for picks a MIME type
 * from the extension.
 */
#include "browser/resources.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace browser {
namespace {

// A URL and the name resource_name_from_url must return for it.
struct NameCase {
  const char* url;
  const char* name;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.url;
}

class ResourceName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ResourceName, AfterTheLastColonOrSlash) {
  EXPECT_EQ(resource_name_from_url(GetParam().url), GetParam().name);
}

// A query stays part of the name, and a URL ending in a slash gives an empty name.
INSTANTIATE_TEST_SUITE_P(Urls, ResourceName,
                         ::testing::Values(NameCase{"launcher://error.html", "error.html"},
                                           NameCase{"launcher://philosopher-regular-webfont.woff2",
                                                    "philosopher-regular-webfont.woff2"},
                                           NameCase{"launcher://a/b:c.png", "c.png"},
                                           NameCase{"launcher://dir/", ""},
                                           NameCase{"launcher://test.html?x=1", "test.html?x=1"},
                                           NameCase{"plain.html", "plain.html"}, NameCase{"", ""}));

// Names match whatever their case, and every bundled entry has content.
TEST(ResourceLookup, FindsEveryBundledNameInAnyCase) {
  for (const char* name :
       {"error.html", "ERROR.HTML", "Test.Html", "test_download.html", "test_patch.html",
        "test_zun_dll.html", "splash.png", "icon.png", "errblank.png", "spritesheet.png",
        "philosopher-regular-webfont.eot", "PHILOSOPHER-REGULAR-WEBFONT.TTF",
        "philosopher-regular-webfont.woff", "philosopher-regular-webfont.woff2"}) {
    auto found = find_resource(name);
    ASSERT_TRUE(found) << name;
    EXPECT_FALSE(found->empty()) << name;
  }
}

// A query, fragment, empty name or leading path leaves a name that matches nothing, so each URL
// gives the not-found text.
TEST(ResourceLookup, UnknownNamesGiveTheNotFoundText) {
  for (const char* url : {"launcher://nothing.html", "launcher://test.html?x", "launcher://",
                          "launcher://../error.html/", "launcher://error.html#top"}) {
    EXPECT_EQ(lookup_resource(url), "(resource not found)") << url;
  }
  // Twenty is the byte length of "(resource not found)".
  EXPECT_EQ(kResourceNotFoundText.size(), 20u);
  // The NUL and the byte after it count as part of the name, so a name that only begins with
  // "error.html" is not found.
  EXPECT_FALSE(find_resource(std::string("error.html\0x", 12)));
}

TEST(ResourceLookup, ErrorTemplateHasItsPlaceholders) {
  const std::string page = lookup_resource("launcher://error.html");
  for (const char* key : {"{url}", "{error}", "{code}"})
    EXPECT_NE(page.find(key), std::string::npos) << key;
}

// Under the PNG format, bytes 1 to 3 of the signature read "PNG". The first chunk, IHDR, holds
// width and height as big-endian 32-bit values at offsets 16 and 20. be32 assembles such a value
// most significant byte first.
TEST(ResourceLookup, SplashIsA1056By727Png) {
  const auto png = find_resource("splash.png");
  // Requiring more than 24 bytes keeps the reads up to offset 23 inside the data.
  ASSERT_TRUE(png && png->size() > 24);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>((*png)[at]) << 24) |
           (static_cast<unsigned char>((*png)[at + 1]) << 16) |
           (static_cast<unsigned char>((*png)[at + 2]) << 8) |
           static_cast<unsigned char>((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), 1056u);
  EXPECT_EQ(be32(20), 727u);
}

// Extensions match in any case, and a name with no extension is served as HTML.
TEST(ResourceLookup, ContentTypeByExtension) {
  EXPECT_STREQ(content_type_for("TEST.HTML"), "text/html");
  EXPECT_STREQ(content_type_for("splash.png"), "image/png");
  EXPECT_STREQ(content_type_for("x.woff2"), "font/woff2");
  EXPECT_STREQ(content_type_for("x.woff"), "font/woff");
  EXPECT_STREQ(content_type_for("x.eot"), "application/vnd.ms-fontobject");
  EXPECT_STREQ(content_type_for("noextension"), "text/html");
}

}  // namespace
}  // namespace browser
