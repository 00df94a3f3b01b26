// The server list: fetching real documents from a local HTTP server, the validity checks, the
// arbiter build (character counts, permissions, ordering) and the serialized message.
#include "zun/helpers.hpp"
#include "zun/log_lines.hpp"
#include "zun/server_list.hpp"
#include "zun/text.hpp"

#include "common/utf.hpp"
#include "testing/hex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <fstream>
#include <memory>

namespace {

using zun::ServerList;

class ZunServerList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new zun_test::HttpServer(zun_test::data_dir()); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static zun_test::HttpServer* server;
  zun_test::LogLines log;
};
zun_test::HttpServer* ZunServerList::server = nullptr;

TEST_F(ZunServerList, FetchResultsAndLogLines) {
  struct Case {
    std::string path;
    int result;
    std::string logged;  // "" when no particular line is expected
  } cases[] = {
      {"/valid.xml", 200, "XmlDeclaration"},
      {"/empty_tag.xml", 3, "element not closed [1]"},
      {"/no_mask.xml", 3, "invalid server list : Nomask[0xa000001 : 7000, perm_not_set]"},
      {"/mask_empty_name.xml", 3, "invalid server list : [0xa000001 : 7000, perm_set]"},
      {"/bad_ip.xml", 3, "sls parse exception : invalid ip address [10.0.0.256]: Invalid argument"},
      {"/no_server.xml", 3, "null server list"},
      {"/unknown.xml", 200, "Unknown attribute [name][colour]3[red]"},
      {"/doctype.xml", 3, "null server list"},
      {"/missing.xml", 404, ""},
      {"/status/500", 500, ""},
      {"/endless-status/503", 503, ""},  // ends at its headers
      {"/big/17000000", 1, ""},
  };
  for (const Case& c : cases) {
    log.clear();
    ServerList list;
    list.url = server->url(c.path);
    EXPECT_EQ(list.fetch(), c.result) << c.path;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << c.path;
    }
    EXPECT_EQ(list.servers.empty(), c.result != 200) << c.path;
    EXPECT_EQ(list.fetched_at != 0, c.result == 200) << c.path;
  }
}

TEST_F(ZunServerList, UnknownElementsAndAttributesAreLogged) {
  ServerList list;
  list.url = server->url("/unknown.xml");
  ASSERT_EQ(list.fetch(), 200);
  EXPECT_TRUE(log.contains("Unknown value [motd]5[hello]"));
  EXPECT_TRUE(log.contains("Unknown attribute [serverlist][version]1[3]"));
  EXPECT_TRUE(log.contains("raw_name e"));
}

TEST_F(ZunServerList, NoRequestPossibleIsZero) {
  for (const std::string& url :
       {std::string(), std::string("not a url"), std::string("ftp://127.0.0.1/valid.xml"),
        std::string("file://") + zun_test::data_dir() + "/valid.xml",
        std::string("http://127.0.0.1:1/valid.xml")}) {
    ServerList list;
    list.url = url;
    EXPECT_EQ(list.fetch(), 0) << url;
    EXPECT_TRUE(list.servers.empty());
  }
}

// The library's shutdown ends a fetch that waits on a dripping server, and every later one.
TEST_F(ZunServerList, CancelEndsTheFetchInProgressAndLaterOnes) {
  ServerList list;
  list.url = server->url("/drip");
  auto fetching = std::async(std::launch::async, [&] { return list.fetch(); });
  EXPECT_EQ(fetching.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  list.cancel_transfers();
  ASSERT_EQ(fetching.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the fetch did not end";
  EXPECT_EQ(fetching.get(), 0);
  list.url = server->url("/valid.xml");
  EXPECT_EQ(list.fetch(), 0);
  EXPECT_TRUE(list.servers.empty());
}

TEST_F(ZunServerList, AFailedFetchKeepsTheStoredList) {
  ServerList list;
  list.url = server->url("/valid.xml");
  ASSERT_EQ(list.fetch(), 200);
  const auto stamp = list.fetched_at;
  list.url = server->url("/no_mask.xml");
  EXPECT_EQ(list.fetch(), 3);
  EXPECT_EQ(list.servers.size(), 3u);
  EXPECT_EQ(list.fetched_at, stamp);
}

TEST_F(ZunServerList, ParsedFieldsAndDocumentOrder) {
  ServerList list;
  list.url = server->url("/valid.xml");
  ASSERT_EQ(list.fetch(), 200);
  ASSERT_EQ(list.servers.size(), 3u);
  const auto& s = list.servers;
  EXPECT_EQ(s[0].info.id(), 10001);
  EXPECT_EQ(s[0].info.ip(), 0x0A000001u);
  EXPECT_EQ(s[1].info.port(), 7001u);  // 0x1B59
  EXPECT_EQ(s[2].name, "Charlie & Co");
  EXPECT_EQ(s[2].info.name(), utf::to_utf16le("Charlie & Co"));
  EXPECT_EQ(s[0].info.popup(), utf::to_utf16le("Welcome"));
  EXPECT_EQ(s[1].info.popup(), "");
  EXPECT_EQ(s[0].category_sort, 2);
  EXPECT_EQ(s[1].permission_mask, 2u);
  EXPECT_EQ(s[2].raw_name, u"charlie");
  EXPECT_EQ(s[0].order_key, 1);
  EXPECT_EQ(s[2].order_key, 3);
}

// A list may hold kMaxServers servers and texts of kMaxTextBytes; one more of either makes the
// document unusable, so that what a list costs stays near its document's size.
TEST(ZunServerListLimits, ServersAndTextsAtAndPastTheirCaps) {
  const auto usable = [](const std::string& name, const std::string& raw) {
    return "<server><ip>10.0.0.1</ip><port>1</port><permission_mask>0</permission_mask><name "
           "raw_name=\"" +
           raw + "\">" + name + "</name></server>";
  };
  const auto servers = [](std::size_t n, const std::string& one) {
    std::string d = "<list>";
    d.reserve(n * one.size() + 16);
    for (std::size_t i = 0; i < n; ++i) d += one;
    return d + "</list>";
  };
  const std::string at_cap(zun::kMaxTextBytes, 'n');
  const std::string past_cap(zun::kMaxTextBytes + 1, 'n');
  struct Case {
    std::string what;
    std::string document;
    int result;
    std::size_t servers;  // parsed servers when the result is 0
    std::string logged;
  } cases[] = {
      {"servers at the cap", servers(zun::kMaxServers, usable("n", "r")), 0, zun::kMaxServers, ""},
      {"one server more", servers(zun::kMaxServers + 1, "<server/>"), 3, 0,
       "too many servers [more than 20000]"},
      {"name at the cap", servers(1, usable(at_cap, "r")), 0, 1, ""},
      {"name past the cap", servers(1, usable(past_cap, "r")), 3, 0,
       "text too long [name] 65537 bytes"},
      {"attribute at the cap", servers(1, usable("n", at_cap)), 0, 1, ""},
      {"attribute past the cap", servers(1, usable("n", past_cap)), 3, 0,
       "text too long [name] 65537 bytes"},
      {"text outside a server past the cap",
       "<list><motd>" + past_cap + "</motd>" + usable("n", "r") + "</list>", 3, 0,
       "text too long [motd] 65537 bytes"},
  };
  for (const Case& c : cases) {
    zun_test::LogLines log;
    std::vector<zun::ServerEnt> out;
    EXPECT_EQ(zun::parse_server_list(c.document, out), c.result) << c.what;
    EXPECT_EQ(out.size(), c.servers) << c.what;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << c.what;
    }
  }
}

// Elements and attributes are known by their local name, spelled exactly; namespace
// declarations and names that only resemble ours are logged as unknown.
TEST(ZunServerListNames, LocalNamesSpelledExactly) {
  const std::string rest = "<ip>10.0.0.1</ip><port>1</port><permission_mask>0</permission_mask>";
  struct Case {
    std::string what;
    std::string document;
    std::string name;      // of the one server
    std::u16string raw;    // its sort text
    std::string category;  // its category text (UTF-8)
    std::int32_t category_sort;
    std::string logged;  // "" when no particular line is expected
  } cases[] = {
      {"prefixed names",
       "<l:list xmlns:l=\"urn:l\"><l:server><l:name l:raw_name=\"r\">N</l:name>"
       "<l:category l:sort=\"4\">C</l:category>" +
           rest + "</l:server></l:list>",
       "N", u"r", "C", 4, "Unknown attribute [list][l]5[urn:l]"},
      {"default namespace",
       "<list xmlns=\"urn:d\"><server><name raw_name=\"r\">N</name>" + rest + "</server></list>",
       "N", u"r", "", 0, "Unknown attribute [list][xmlns]5[urn:d]"},
      {"other case",
       "<list><server><name raw_name=\"r\">N</name><Category Sort=\"2\">C</Category>" + rest +
           "</server></list>",
       "N", u"r", "", 0, "Unknown attribute [Category][Sort]1[2]"},
      {"longer name",
       "<list><server><name raw_name=\"r\">N</name><categoryx>C</categoryx>" + rest +
           "</server></list>",
       "N", u"r", "", 0, "Unknown value [categoryx]1[C]"},
      {"attribute of another element",
       "<list><server><name sort=\"3\" raw_name=\"r\">N</name>"
       "<category raw_name=\"q\">C</category>" +
           rest + "</server></list>",
       "N", u"r", "C", 0, "Unknown attribute [category][raw_name]1[q]"},
      {"element named like an attribute",
       "<list><server><name raw_name=\"r\">N</name><sort>5</sort>" + rest + "</server></list>", "N",
       u"r", "", 0, "Unknown value [sort]1[5]"},
  };
  for (const Case& c : cases) {
    zun_test::LogLines log;
    std::vector<zun::ServerEnt> out;
    ASSERT_EQ(zun::parse_server_list(c.document, out), 0) << c.what;
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].name, c.name) << c.what;
    EXPECT_EQ(out[0].raw_name, c.raw) << c.what;
    EXPECT_EQ(out[0].info.category(), utf::to_utf16le(c.category)) << c.what;
    EXPECT_EQ(out[0].category_sort, c.category_sort) << c.what;
    EXPECT_TRUE(log.contains(c.logged)) << c.what;
  }
}

// --- the arbiter build, on a list parsed in place -------------------------------------------

std::string doc(const std::vector<std::string>& servers) {
  std::string d = "<list>";
  for (const auto& s : servers) d += "<server>" + s + "<ip>10.0.0.1</ip><port>1</port></server>";
  return d + "</list>";
}

std::string server(int id, const std::string& raw, int cat, int crowd, int open,
                   unsigned mask = 0) {
  return "<id>" + std::to_string(id) + "</id><name raw_name=\"" + raw + "\">" + raw +
         "</name><category sort=\"" + std::to_string(cat) + "\">c</category><crowdness sort=\"" +
         std::to_string(crowd) + "\">w</crowdness><open sort=\"" + std::to_string(open) +
         "\">o</open><permission_mask>" + std::to_string(mask) + "</permission_mask>";
}

struct Arbiter {
  explicit Arbiter(const std::string& document) {
    EXPECT_EQ(zun::parse_server_list(document, list.servers), 0);
    list.clock = [this] { return now; };
    list.fetched_at = now;
  }
  proto_ServerList::ServerList build(int column, const std::string& counts = "") {
    proto_ServerList::ServerList message;
    EXPECT_TRUE(
        message.ParsePartialFromString(list.build_arbiter(column, false, [&] { return counts; })));
    return message;
  }
  std::vector<int> order(int column, const std::string& counts = "") {
    std::vector<int> ids;
    const auto message = build(column, counts);
    for (const auto& s : message.servers()) ids.push_back(s.id());
    return ids;
  }
  std::int64_t now = 1000;
  ServerList list;
};

TEST(ZunArbiter, SortColumnsFlipOnRepeatAndKeepTiesStable) {
  Arbiter a(doc({server(1, "d", 2, 1, 1), server(2, "b", 1, 3, 1), server(3, "a", 2, 2, 2),
                 server(4, "c", 1, 3, 0)}));
  struct Step {
    int column;
    std::vector<int> ids;
  } steps[] = {
      {1, {2, 4, 1, 3}},                     // ascending category, ties in previous order
      {1, {1, 3, 2, 4}},                     // same column again: descending
      {2, {3, 2, 4, 1}},                     // raw name ascending
      {2, {1, 4, 2, 3}}, {3, {1, 3, 4, 2}},  // crowdness; 4 and 2 tie and keep their order
      {4, {4, 1, 2, 3}}, {4, {3, 1, 2, 4}},  // descending: 1 and 2 tie and keep their order
  };
  for (const Step& s : steps) EXPECT_EQ(a.order(s.column), s.ids) << "column " << s.column;
}

TEST(ZunArbiter, DefaultOrderPutsLastPlayedThenCharactersThenDocumentOrder) {
  Arbiter a(doc({server(1, "a", 0, 0, 0), server(2, "b", 0, 0, 0), server(3, "c", 0, 0, 0),
                 server(4, "d", 0, 0, 0), server(5, "e", 0, 0, 0)}));
  EXPECT_EQ(a.order(0, "4|2,1|5,3|4,1|"), (std::vector<int>{4, 5, 2, 1, 3}));
  EXPECT_EQ(a.order(9, "4|2,1|5,3|4,1|"), (std::vector<int>{4, 5, 2, 1, 3}));  // direction ignored
  const auto message = a.build(0, "4|2,1|5,3|4,1|");
  EXPECT_EQ(message.last_server_id(), 4);
  EXPECT_EQ(message.sort_column(), 0);
}

TEST(ZunArbiter, CharacterCountsAndNames) {
  Arbiter a(doc({server(1001, "x", 0, 0, 0), server(2002, "y", 0, 0, 0)}));
  zun_test::LogLines log;
  const auto message = a.build(2, "7|1001,3|2002,1");  // no final bar: 2002 is ignored
  EXPECT_EQ(a.list.char_counts.last_server_id, 7);
  EXPECT_EQ(a.list.char_counts.counts.at(1001), 3);
  EXPECT_EQ(a.list.char_counts.counts.count(2002) ? a.list.char_counts.counts.at(2002) : 0, 0);
  EXPECT_EQ(message.servers(0).name(), utf::to_utf16le("x (3)"));
  EXPECT_EQ(message.servers(1).name(), utf::to_utf16le("y"));
  EXPECT_TRUE(log.contains("CharCnt [7|1001,3|2002,1]"));
  EXPECT_TRUE(log.contains("CharCnt passed"));

  log.clear();
  const auto again = a.build(2, "");  // the page did not answer: previous counts stay
  EXPECT_TRUE(log.contains("CharCnt failed"));
  EXPECT_EQ(again.last_server_id(), 7);
  EXPECT_EQ(a.list.char_counts.counts.at(1001), 3);
}

TEST(ZunArbiter, Permissions) {
  struct Case {
    unsigned mask;
    std::uint32_t user;
    std::string counts;
    std::uint32_t permitted;
  } cases[] = {
      {0, 0, "", 1},
      {2, 0, "0|", 1},          // no characters in the group
      {2, 0, "0|10002,1|", 0},  // a character on another server of the group
      {2, 0, "0|10001,2|", 1},  // all of the group's characters live here
      {2, 0, "0|10001,1|10002,1|", 0},
      {2, 0, "0|20001,1|", 1},  // other group
      {1, 0, "0|", 0},
      {1, 0, "0|10001,1|", 1},
      {1, 1, "0|", 1},
      {5, 1, "0|10001,4|", 0},  // bit 2 is never granted by characters
      {5, 5, "", 1},
  };
  for (const Case& c : cases) {
    Arbiter a(doc({server(10001, "s", 0, 0, 0, c.mask)}));
    a.list.user_permission = c.user;
    const auto message = a.build(0, c.counts);
    EXPECT_EQ(message.servers(0).permitted(), c.permitted) << c.mask << " " << c.counts;
  }
}

// The arbiter build fetches again when asked to, when the list was never fetched or when it is
// older than the cache; otherwise it answers from the list it holds. The document parsed in
// place has one server and the served one three, so the list tells whether a fetch happened.
TEST_F(ZunServerList, RefreshesWhenAskedOrOlderThanTheCache) {
  struct Case {
    const char* what;
    std::int64_t age;  // seconds since the last fetch; -1: never fetched
    bool refresh;
    bool fetched;
  } cases[] = {
      {"fresh", 0, false, false},
      {"at the cache age", 60, false, false},
      {"one second past the cache age", 61, false, true},
      {"fresh but asked to refresh", 0, true, true},
      {"never fetched", -1, false, true},
  };
  for (const Case& c : cases) {
    // (::server builds a document entry; server is the fixture's HTTP server here.)
    Arbiter a(doc({::server(1, "a", 0, 0, 0)}));
    a.list.url = server->url("/valid.xml");
    if (c.age < 0) a.now = 30;  // so that only "never fetched" can call for the fetch
    a.list.fetched_at = c.age < 0 ? 0 : a.now - c.age;
    const auto before = a.list.fetched_at;
    proto_ServerList::ServerList message;
    ASSERT_TRUE(message.ParsePartialFromString(a.list.build_arbiter(0, c.refresh, nullptr)))
        << c.what;
    EXPECT_EQ(message.servers_size(), c.fetched ? 3 : 1) << c.what;
    EXPECT_EQ(a.list.fetched_at, c.fetched ? a.now : before) << c.what;
  }
}

TEST(ZunArbiter, SerializedBytesDecodeWithProtocToo) {
  Arbiter a(doc({server(10001, "a", 0, 0, 0)}));
  const std::string bytes =
      a.list.build_arbiter(3, false, [] { return std::string("10001|10001,2|"); });
  // Field 7 (fixed32) carries 10.0.0.1 with 10 as the most significant byte: tag 0x3d, 01 00 00 0a.
  EXPECT_NE(testing_support::hex(bytes).find("3d0100000a"), std::string::npos);
  char name[] = "/tmp/zun-proto-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::unique_ptr<FILE, int (*)(FILE*)> p(
      popen(("protoc --decode_raw < " + std::string(name)).c_str(), "r"), pclose);
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  unlink(name);
  EXPECT_NE(out.find("7: 0x0a000001"), std::string::npos) << out;
  EXPECT_NE(out.find("1: 0x00002711"), std::string::npos) << out;  // id 10001
  EXPECT_NE(out.find("9: 0x00000001"), std::string::npos) << out;  // permitted
  EXPECT_NE(out.find("2: 0x00002711"), std::string::npos) << out;  // last_server_id
  EXPECT_NE(out.find("3: 0x00000003"), std::string::npos) << out;  // sort_column
  EXPECT_NE(out.find("4: \"a\\000 \\000(\\0002\\000)\\000\""), std::string::npos) << out;
}

// The arbiter writes the message's servers straight from its stored entries; its bytes must be
// those protobuf itself writes for the same message, with and without counts, ids and sort names.
TEST(ZunArbiter, BytesAreTheMessageApisOwn) {
  Arbiter a(
      doc({server(10001, "a", 2, 1, 1), server(10002, "b", 1, 3, 3), server(20001, "c", 1, 2, 0)}));
  std::vector<zun::ServerEnt> unnamed;
  ASSERT_EQ(zun::parse_server_list("<l><server><name>n</name><ip>1.2.3.4</ip><port>1</port>"
                                   "<permission_mask>0</permission_mask></server></l>",
                                   unnamed),
            0);
  a.list.servers.push_back(unnamed[0]);
  for (const char* counts : {"", "10002|10001,3|10002,1|", "7|20001,200|"}) {
    for (int column : {0, 2, 4}) {
      const std::string bytes =
          a.list.build_arbiter(column, false, [&] { return std::string(counts); });
      proto_ServerList::ServerList decoded;
      ASSERT_TRUE(decoded.ParsePartialFromString(bytes)) << counts << " " << column;
      EXPECT_EQ(decoded.SerializePartialAsString(), bytes) << counts << " " << column;
    }
  }
}

TEST(ZunArbiter, UnsetIdAndRawNameAreLeftOut) {
  proto_ServerList::ServerList message;
  std::vector<zun::ServerEnt> servers;
  ASSERT_EQ(zun::parse_server_list("<l><server><name>n</name><ip>1.2.3.4</ip><port>1</port>"
                                   "<permission_mask>0</permission_mask></server></l>",
                                   servers),
            0);
  ServerList list;
  list.servers = servers;
  list.fetched_at = list.clock();
  ASSERT_TRUE(message.ParsePartialFromString(list.build_arbiter(0, false, {})));
  EXPECT_FALSE(message.servers(0).has_id());
  EXPECT_FALSE(message.servers(0).has_raw_name());
  EXPECT_TRUE(message.servers(0).has_popup());
}

}  // namespace
