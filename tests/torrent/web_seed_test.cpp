// Web seeds (a .torrent's url-list): a real client session downloading from mirrors on the
// loopback HTTP server, alone, beside misbehaving mirrors, and beside a peer; and the scheme
// rule that keeps every other kind of URL away from libtorrent.
#include "torrent/fixture.hpp"
#include "testing/held_port.hpp"

#include <gtest/gtest.h>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

namespace torrent_test {
namespace {

namespace lt = libtorrent;
using testing_support::HttpRequest;
using testing_support::HttpResponse;

constexpr int kPieceSize = 32 * 1024;
const std::vector<ContentFile> kContent = {{"data.bin", 700'000}, {"bin/tool", 150'000}};
constexpr int kAlerts = 0x1FFF & ~0x800;  // everything the page knows except stats

bool finished(const std::vector<AlertSeen>& seen) {
  return has_alert(seen, "torrent_finished_alert");
}

// The .torrent's bytes with a url-list added (the keys stay sorted: "url-list" comes after
// every key make_torrent writes).
std::vector<char> with_url_list(const std::string& torrent, const std::vector<std::string>& urls) {
  std::string list = "8:url-listl";
  for (const std::string& url : urls) list += std::to_string(url.size()) + ":" + url;
  list += "e";
  std::string out = torrent;
  out.insert(out.size() - 1, list);  // before the closing "e" of the top dictionary
  return {out.begin(), out.end()};
}

// "bytes=A-B" of a Range header; false when there is none.
bool parse_range(const std::string& header, std::size_t& first, std::size_t& last) {
  return std::sscanf(header.c_str(), "bytes=%zu-%zu", &first, &last) == 2;
}

enum class Mirror {
  good,         // 206 with the asked range
  missing,      // 404
  whole_file,   // 200 with the whole file, whatever range was asked
  wrong_range,  // 206 with a Content-Range one byte off
  drip,         // 206 with the right headers, then a byte every 200 ms
};

// Serves the files under dir (the torrent's save path) at `prefix` as the mirror kind does.
HttpResponse answer(Mirror kind, const fs::path& dir, const std::string& prefix,
                    const HttpRequest& request) {
  const fs::path file = dir / request.path.substr(prefix.size());
  if (kind == Mirror::missing || !fs::is_regular_file(file)) return HttpResponse::text(404, "");
  const std::string data = read_file(file);
  std::size_t first = 0;
  std::size_t last = data.size() - 1;
  const bool ranged = parse_range(request.header("Range"), first, last);
  if (kind == Mirror::whole_file || !ranged) return HttpResponse::text(200, data);
  last = std::min(last, data.size() - 1);
  const std::size_t length = last - first + 1;
  std::size_t shown = first;
  if (kind == Mirror::wrong_range) shown = first + 1;
  HttpResponse r = HttpResponse::text(206, data.substr(first, length));
  if (kind == Mirror::drip)
    r = HttpResponse::dripping(206, static_cast<std::int64_t>(length), "x",
                               std::chrono::milliseconds(200));
  r.headers.push_back({"Content-Range", "bytes " + std::to_string(shown) + "-" +
                                            std::to_string(shown + length - 1) + "/" +
                                            std::to_string(data.size())});
  return r;
}

class WebSeed : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    make_torrent(seed_dir(), "game", kContent, tmp_.path() / "game.torrent", kPieceSize);
    torrent_ = read_file(tmp_.path() / "game.torrent");
  }

  fs::path root() const { return tmp_.path() / "root"; }
  fs::path seed_dir() const { return tmp_.path() / "seed"; }

  // A mirror of the kind at http://127.0.0.1:port/<name>/.
  std::string mirror(const std::string& name, Mirror kind) {
    const std::string prefix = "/" + name + "/";
    const fs::path dir = seed_dir();
    http_.route(prefix,
                [kind, dir, prefix](const HttpRequest& r) { return answer(kind, dir, prefix, r); });
    return http_.url(prefix);
  }

  std::unique_ptr<torrent::ClientImpl> make_client() {
    torrent::ClientImpl::Options options;
    options.listen_address = "127.0.0.1";
    auto client = std::make_unique<torrent::ClientImpl>(root(), 1, kAlerts, options);
    prepare_client(*client);
    return client;
  }

  void expect_same_content() const {
    for (const ContentFile& f : kContent)
      EXPECT_TRUE(read_file(root() / "game" / f.name) == read_file(seed_dir() / "game" / f.name))
          << f.name;
  }

  TempDir tmp_;
  HttpServer http_;
  std::string torrent_;
};

// No peers: the mirrors alone bring the torrent to its end, whatever a bad one among them does.
TEST_F(WebSeed, DownloadsFromMirrorsAloneBesideABadOne) {
  struct Case {
    const char* what;
    std::optional<Mirror> bad;
  };
  const Case cases[] = {
      {"a good mirror alone", std::nullopt},
      {"beside one that answers 404", Mirror::missing},
      {"beside one that answers 200 with the whole file", Mirror::whole_file},
      {"beside one whose Content-Range is wrong", Mirror::wrong_range},
      {"beside one that drips", Mirror::drip},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    fs::remove_all(root() / "game");
    std::vector<std::string> urls;
    if (c.bad) urls.push_back(mirror("bad" + std::to_string(n), *c.bad));
    urls.push_back(mirror("good" + std::to_string(n), Mirror::good));
    auto client = make_client();
    client->add_torrent_data(with_url_list(torrent_, urls), u"");
    std::vector<AlertSeen> seen;
    ASSERT_TRUE(pump(*client, seen, finished, std::chrono::seconds(60)));
    expect_same_content();
    if (c.bad) {
      const std::string bad = "/bad" + std::to_string(n) + "/game/";
      EXPECT_GT(http_.hits(bad + "data.bin") + http_.hits(bad + "bin/tool"), 0) << "never asked";
    }
  }
}

// A single mirror that fails says so in an error alert that names it and why, and the torrent
// does not claim to be finished.
TEST_F(WebSeed, LoneFailingMirrorIsReported) {
  struct Case {
    const char* what;
    Mirror kind;
    std::string alert;       // the alert that tells
    std::string in_message;  // in its message
    std::string in_record;   // in its record
    int category;            // its category bit (0x1 error, 0x2 peer)
  };
  const Case cases[] = {
      {"404", Mirror::missing, "url_seed_alert", "failed: 404 Not Found", "'msg':'404 Not Found'",
       0x1},
      {"wrong Content-Range", Mirror::wrong_range, "peer_error_alert", "invalid HTTP range",
       "'error_cat':'libtorrent','error_code':87", 0x2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = mirror("lone" + std::to_string(++n), c.kind);
    auto client = make_client();
    client->add_torrent_data(with_url_list(torrent_, {url}), u"");
    std::vector<AlertSeen> seen;
    ASSERT_TRUE(pump(*client, seen, [&](const auto& s) { return has_alert(s, c.alert); }));
    for (const AlertSeen& a : seen) {
      if (a.type != c.alert) continue;
      EXPECT_NE(a.category & c.category, 0) << a.category;
      EXPECT_NE(a.message.find(c.in_message), std::string::npos) << a.message;
      EXPECT_NE(a.record.find(c.in_record), std::string::npos) << a.record;
      if (c.alert == "url_seed_alert") {
        EXPECT_NE(a.message.find(url), std::string::npos);
      }
    }
    EXPECT_FALSE(finished(seen));
  }
}

// A mirror that answers 404 and a peer: the peer brings the torrent to its end.
TEST_F(WebSeed, MissingMirrorAndAPeerComplete) {
  Seeder seeder(tmp_.path() / "game.torrent", seed_dir());
  auto client = make_client();
  client->add_torrent_data(with_url_list(torrent_, {mirror("gone", Mirror::missing)}), u"");
  seeder.connect(client->listen_port());
  std::vector<AlertSeen> seen;
  ASSERT_TRUE(pump(*client, seen, finished));
  expect_same_content();
  EXPECT_TRUE(has_alert(seen, "url_seed_alert"));
}

// One peer (held to 500 kB/s) and one mirror (each answer a second late) for a torrent larger
// than one web seed request (4 MiB): both deliver payload, as the client's own per-connection
// counters show.
TEST_F(WebSeed, PeerAndMirrorBothDeliver) {
  const fs::path big_torrent = tmp_.path() / "big.torrent";
  make_torrent(seed_dir(), "big", {{"big.bin", 6u << 20}, {"small.bin", 1000}}, big_torrent,
               64 * 1024);
  Seeder seeder(big_torrent, seed_dir(), 500'000);
  const fs::path dir = seed_dir();
  http_.route("/slow/", [dir](const HttpRequest& r) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return answer(Mirror::good, dir, "/slow/", r);
  });
  auto client = make_client();
  client->add_torrent_data(with_url_list(read_file(big_torrent), {http_.url("/slow/")}), u"");
  seeder.connect(client->listen_port());
  std::map<std::string, std::int64_t> by_kind;  // most payload seen per kind of connection
  std::vector<AlertSeen> seen;
  ASSERT_TRUE(pump(
      *client, seen,
      [&](const auto& s) {
        std::vector<lt::peer_info> peers;
        client->handle().get_peer_info(peers);
        for (const lt::peer_info& p : peers) {
          const std::string kind =
              p.connection_type == lt::peer_info::standard_bittorrent ? "peer" : "web seed";
          by_kind[kind] = std::max(by_kind[kind], p.total_download);
        }
        return finished(s);
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(read_file(root() / "big" / "big.bin") == read_file(seed_dir() / "big" / "big.bin"));
  EXPECT_GT(by_kind["peer"], 0);
  EXPECT_GT(by_kind["web seed"], 0);
  EXPECT_GT(http_.hits("/slow/big/big.bin"), 0);
}

// Only http and https mirrors reach libtorrent, their scheme in lower case (which libtorrent
// needs): from the .torrent's url-list and from a magnet link's ws= parameters alike.
TEST_F(WebSeed, OnlyHttpMirrorsAreKept) {
  // A mirror on a port that never answers stays in the list for the length of the test; a
  // refused connection would fail it at once and libtorrent would drop it.
  const testing_support::HeldPort silent(true);
  const std::string good = http_.url("/m/");
  const std::string https = "HTTPS://127.0.0.1:" + std::to_string(silent.port()) + "/x/";
  const std::string kept_https = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x/";
  const std::vector<std::string> urls = {"file:///etc/", "ftp://127.0.0.1/pub/", good,
                                         https,          "gopher://127.0.0.1/",  "/relative/"};
  {
    auto client = make_client();
    client->add_torrent_data(with_url_list(torrent_, urls), u"");
    const std::set<std::string> kept = client->handle().url_seeds();
    EXPECT_EQ(kept, (std::set<std::string>{good, kept_https}));
    std::set<std::string> in_info;
    for (const lt::web_seed_entry& e : client->handle().torrent_file()->web_seeds())
      in_info.insert(e.url);
    EXPECT_EQ(in_info, kept);
  }
  {
    fs::remove_all(root() / "game");
    const lt::torrent_info info(tmp_.path() / "game.torrent");
    std::string magnet = lt::make_magnet_uri(info);
    for (const std::string& url : urls) {
      magnet += "&ws=";
      for (const unsigned char ch : url) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", ch);
        magnet += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(hex);
      }
    }
    auto client = make_client();
    client->add_url(magnet, u"");
    EXPECT_EQ(client->handle().url_seeds(), (std::set<std::string>{good, kept_https}));
  }
}

}  // namespace
}  // namespace torrent_test
