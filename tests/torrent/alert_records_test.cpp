// Alert records as the page receives them, from alerts real libtorrent sessions post on
// 127.0.0.1, one test per group of kinds so that a group that fails leaves the others to report:
// one run of the client through adding, tracker and web seed traffic, downloading, reading,
// renaming, moving, pausing, saving resume data and removing; a torrent that meets a file error
// and whose files cannot all be deleted; a client that meets peers written by hand (silent,
// sending what nobody asked for, corrupt data, broken messages, false metadata), a tracker with
// more to tell, a blocked address, a busy port, an unreachable I2P router, stale resume data and
// a deletion that succeeds; and one that finds its peer and the metadata through the DHT and
// stores items in it. Each test ends with a table of its kinds' records with their fields.
#include "torrent/client_impl.hpp"
#include "torrent/fixture.hpp"

#include "common/game_paths.hpp"
#include "testing/held_port.hpp"
#include "testing/hex.hpp"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/kademlia/ed25519.hpp>
#include <libtorrent/kademlia/item.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace lt = libtorrent;
using namespace torrent_test;

// text as a pattern that matches only itself.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(".?*+^$()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string hash_hex(const lt::sha1_hash& hash) {
  return testing_support::hex({hash.data(), hash.size()});
}

// The root certificate of a torrent for SSL peers (self-signed, P-256, valid until 2126).
constexpr char kRootCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBmzCCAUGgAwIBAgIUGTXqF3iK7qOnJ0bS/BaWwZj/RaIwCgYIKoZIzj0EAwIw
IjEgMB4GA1UEAwwXYWxlcnQgcmVjb3JkcyB0ZXN0IHJvb3QwIBcNMjYxMjE0MDI0
ODM3WhgPMjEyNjExMjAwMjQ4MzdaMCIxIDAeBgNVBAMMF2FsZXJ0IHJlY29yZHMg
dGVzdCByb290MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEXA7YLzczSIqwNi37
hh4UN/3A8I+GT6NLeeM4ASh/K5EAYESV4Ncgv2ZuNYd0wH/P2gwahEQOl6Kl9mKB
VxVF7aNTMFEwHQYDVR0OBBYEFHKPfC/p56CzQnQqBj+vPylhkFXuMB8GA1UdIwQY
MBaAFHKPfC/p56CzQnQqBj+vPylhkFXuMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZI
zj0EAwIDSAAwRQIhAIT+qfduCI4HbrVwb3NZYETiKruJ68J+EYwKEgz2nn21AiAU
uk9/ky1muG5WnbD8gXDESBVcQfWUFDrql28HYAqN0g==
-----END CERTIFICATE-----
)";

// A BitTorrent peer whose every message the test writes by hand (the wire format of BEP 3 and
// the extension protocol of BEP 10), connected to the client at 127.0.0.1:port: for what a
// well-behaved client never does. It sends its handshake at once.
class RawPeer {
 public:
  static constexpr int kBlock = 16 * 1024;

  RawPeer(int port, const lt::sha1_hash& info_hash, bool extensions = false)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    std::string hello(
        "\x13"
        "BitTorrent protocol",
        20);
    hello.append(8, '\0');
    if (extensions) hello[20 + 5] = 0x10;
    hello.append(info_hash.data(), info_hash.size());
    hello += "-XX0000-raw-peer-000";
    send(hello);
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  static std::string u32(std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    return std::string(bytes, 4);
  }
  static int u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return static_cast<int>(v);
  }

  void send(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("raw peer: send failed");
  }
  // One message: its length, id and payload.
  void message(char id, const std::string& payload = {}) {
    send(u32(static_cast<std::uint32_t>(payload.size() + 1)) + id + payload);
  }
  void keep_alive() { send(u32(0)); }
  void request(int piece, int start, int length) {
    message(6, u32(piece) + u32(start) + u32(length));
  }
  void piece(int piece, const std::string& block) { message(7, u32(piece) + u32(0) + block); }

  // Reads the client's handshake and messages until one with this id comes (its payload) or
  // `limit` passes or the client hangs up (nothing).
  std::optional<std::string> await(char id,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(limit);
    for (;;) {
      if (!handshake_read_ && in_.size() >= 68) {
        in_.erase(0, 68);
        handshake_read_ = true;
      }
      while (handshake_read_ && in_.size() >= 4) {
        const auto size = static_cast<std::size_t>(u32_at(in_, 0));
        if (in_.size() < 4 + size) break;
        std::string body = in_.substr(4, size);
        in_.erase(0, 4 + size);
        if (!body.empty() && body[0] == id) return body.substr(1);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[64 * 1024];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return std::nullopt;
      in_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // The pieces of every request that comes within `quiet` of the one before.
  std::vector<int> requests(std::chrono::milliseconds first, std::chrono::milliseconds quiet) {
    std::vector<int> pieces;
    while (auto r = await(6, pieces.empty() ? first : quiet)) pieces.push_back(u32_at(*r, 0));
    return pieces;
  }

 private:
  int fd_;
  bool handshake_read_ = false;
  std::string in_;
};

class AlertRecords : public ::testing::Test {
 protected:
  void SetUp() override { common::set_deleteme_dir(tmp_.path() / "deleteme"); }

  std::unique_ptr<torrent::ClientImpl> make_client(const fs::path& root) {
    fs::create_directories(root);
    torrent::ClientImpl::Options options;
    options.listen_address = "127.0.0.1";
    auto client = std::make_unique<torrent::ClientImpl>(root, 1, 0x1FFF, options);
    prepare_client(*client);
    return client;
  }

  // Drains alerts until one of this type has come (bounded); on failure, the records so far.
  static ::testing::AssertionResult await(torrent::Client& client, std::vector<AlertSeen>& seen,
                                          const std::string& type,
                                          const std::function<void()>& meanwhile = {}) {
    const auto done = [&](const auto& s) {
      if (meanwhile) meanwhile();
      return has_alert(s, type);
    };
    if (pump(client, seen, done, std::chrono::seconds(60))) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "no " << type << " among:";
    for (const AlertSeen& a : seen)
      failure << "\n  " << a.type << " " << a.record << " " << a.message;
    return failure;
  }

  // The game torrent the first two groups download: data.bin and readme.txt under seed_dir/game,
  // its .torrent at root/game.torrent. Returns its info-hash in hex.
  static std::string make_game_torrent(const fs::path& seed_dir, const fs::path& root,
                                       const std::string& tracker = {}) {
    fs::create_directories(root);
    make_torrent(seed_dir, "game", {{"data.bin", 200'000}, {"readme.txt", 1000}},
                 root / "game.torrent", 32 * 1024, tracker);
    return hash_hex(lt::torrent_info((root / "game.torrent").string()).info_hashes().v1);
  }

  struct RecordCase {
    const char* type;
    std::string record;  // a pattern one record of the type matches as a whole
  };
  // Every kind of the table has at least one record in seen that matches its pattern.
  static void expect_records(const std::vector<AlertSeen>& seen,
                             const std::vector<RecordCase>& cases) {
    for (const auto& c : cases) {
      std::string pattern;  // the braces of the table are the record's own
      for (const char ch : c.record) {
        if (ch == '{' || ch == '}') pattern += '\\';
        pattern += ch;
      }
      const auto records = records_of(seen, c.type);
      EXPECT_THAT(records, ::testing::Contains(::testing::MatchesRegex(pattern)))
          << c.type << " (" << records.size() << " seen)";
    }
  }

  // Parts of many records: a peer on 127.0.0.1, and a success.
  const std::string ip_ = "'ip':'127\\.0\\.0\\.1'";
  const std::string no_error_ = "'error_cat':'system','error_code':0";

  TempDir tmp_;
};

TEST_F(AlertRecords, ADownloadFromAddingToRemovalCarriesItsFields) {
  HttpServer http;
  // A tracker that answers with a warning, a tracker id and no peers; scrapes and the web seed
  // find nothing.
  http.handle("/announce", [](const std::string&, const std::string&) {
    return std::make_pair(200, std::string("d8:intervali1800e5:peers0:10:tracker id5:tid-1"
                                           "15:warning message9:watch oute"));
  });
  http.serve("/scrape", 404, "no scrapes here");
  const std::string tracker = http.url("/announce");
  const std::string web_seed = http.url("/seed/");

  const fs::path seed_dir = tmp_.path() / "seed", root = tmp_.path() / "root";
  const std::string info_hash = make_game_torrent(seed_dir, root, tracker);
  Seeder seeder(root / "game.torrent", seed_dir);

  std::vector<AlertSeen> seen;
  {
    auto client = make_client(root);
    client->add_file("game.torrent", u"");
    client->handle().add_url_seed(web_seed);
    ASSERT_TRUE(await(*client, seen, "trackerid_alert"));
    ASSERT_TRUE(await(*client, seen, "url_seed_alert"));
    client->handle().remove_url_seed(web_seed);
    lt::settings_pack every_tracker;
    every_tracker.set_bool(lt::settings_pack::announce_to_all_tiers, true);
    every_tracker.set_bool(lt::settings_pack::announce_to_all_trackers, true);
    client->session().apply_settings(every_tracker);
    // A second tracker that libtorrent refuses to ask: a loopback URL whose path does not end
    // in "announce" (its SSRF rule, error 201).
    lt::announce_entry broken(http.url("/broken"));
    broken.tier = 1;
    client->handle().add_tracker(broken);
    client->handle().force_reannounce();
    ASSERT_TRUE(await(*client, seen, "tracker_error_alert"));
    client->handle().scrape_tracker(0);
    ASSERT_TRUE(await(*client, seen, "scrape_failed_alert"));

    // The seeder's port is the one its session was given at bind; the client connects out.
    client->handle().connect_peer(lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"),
                                                    static_cast<std::uint16_t>(seeder.port())));
    ASSERT_TRUE(await(*client, seen, "torrent_finished_alert"));

    client->handle().read_piece(lt::piece_index_t(0));
    ASSERT_TRUE(await(*client, seen, "read_piece_alert"));
    client->handle().rename_file(lt::file_index_t(1), "game/renamed.txt");
    ASSERT_TRUE(await(*client, seen, "file_renamed_alert"));
    client->handle().rename_file(lt::file_index_t(0), "game/renamed.txt/data.bin");  // below a file
    ASSERT_TRUE(await(*client, seen, "file_rename_failed_alert"));

    write_file(tmp_.path() / "plain", "a file, not a folder");
    client->handle().move_storage((tmp_.path() / "plain" / "x").string());
    ASSERT_TRUE(await(*client, seen, "storage_moved_failed_alert"));
    client->handle().move_storage((tmp_.path() / "moved").string());
    ASSERT_TRUE(await(*client, seen, "storage_moved_alert"));

    client->handle().pause();
    ASSERT_TRUE(await(*client, seen, "torrent_paused_alert"));
    client->handle().resume();
    ASSERT_TRUE(await(*client, seen, "torrent_resumed_alert"));

    client->save_resume_data(0, u"game.resume");
    ASSERT_TRUE(await(*client, seen, "save_resume_data_alert"));
    client->post_status();
    ASSERT_TRUE(await(*client, seen, "state_update_alert"));

    client->remove();
    ASSERT_TRUE(await(*client, seen, "torrent_removed_alert"));
    ASSERT_TRUE(await(*client, seen, "peer_disconnected_alert"));

    client->abort();
  }

  const std::string url = "'url':'" + escaped(tracker) + "'";
  const std::vector<RecordCase> cases = {
      {"listen_succeeded_alert", "{'endpoint':'127\\.0\\.0\\.1','sock_type':0,}"},
      {"add_torrent_alert", "{" + no_error_ + ",}"},
      {"torrent_added_alert", "{}"},
      {"torrent_checked_alert", "{}"},
      {"state_changed_alert", "{'state':'downloading','prev_state':'[a-z_]+',}"},
      {"tracker_announce_alert", "{" + url + ",'event':2,}"},  // started
      {"tracker_reply_alert", "{" + url + ",'num_peers':0,}"},
      {"tracker_warning_alert", "{" + url + ",'msg':'watch out',}"},
      {"trackerid_alert", "{" + url + ",'trackerid':'tid-1',}"},
      {"tracker_error_alert", "{'url':'" + escaped(http.url("/broken")) +
                                  "','times_in_row':1,'status_code':-1,'error_cat':'libtorrent','"
                                  "error_code':201,'msg':'',}"},
      {"scrape_failed_alert", "{" + url + ",'msg':'[^']*',}"},
      {"url_seed_alert", "{'url':'" + escaped(web_seed) + "','msg':'[^']*',}"},
      {"peer_connect_alert", "{" + ip_ + ",'socket_type':1,}"},
      {"block_downloading_alert",
       "{" + ip_ + ",'peer_speedmsg':'[a-z]*','block_index':[0-9]+,'piece_index':[0-9]+,}"},
      {"block_finished_alert", "{" + ip_ + ",'block_index':[0-9]+,'piece_index':[0-9]+,}"},
      {"piece_finished_alert", "{'piece_index':6,}"},  // the last piece of data.bin and readme.txt
      {"file_completed_alert", "{'index':[01],}"},
      {"torrent_finished_alert", "{}"},
      {"state_changed_alert", "{'state':'seeding','prev_state':'(downloading|finished)',}"},
      {"read_piece_alert", "{" + no_error_ + ",'piece':0,'size':32768,}"},
      {"file_renamed_alert", "{'name':'[^']*renamed\\.txt','index':1,}"},
      {"file_rename_failed_alert", "{'index':0,'error_cat':'system','error_code':20,}"},  // ENOTDIR
      {"storage_moved_failed_alert", "{'error_cat':'system','error_code':20,}"},
      {"cache_flushed_alert", "{}"},
      {"storage_moved_alert", "{'path':'" + escaped((tmp_.path() / "moved").string()) + "',}"},
      {"torrent_paused_alert", "{}"},
      {"torrent_resumed_alert", "{}"},
      {"save_resume_data_alert", "{}"},
      {"state_update_alert", "{'status':\\[{.*'state':'seeding','progress':1,},\\],}"},
      {"torrent_removed_alert", "{'info_hash':'" + info_hash + "',}"},
      {"peer_disconnected_alert", "{" + ip_ + ",'error_cat':'[a-z]+','error_code':-?[0-9]+,}"},
      {"stats_alert",
       "{'ul_payload':[0-9]+,'ul_proto':[0-9]+,'dl_payload':[0-9]+,'dl_proto':[0-9]+,"
       "'ul_ip':[0-9]+,'ul_dht':0,'ul_tr':[0-9]+,'dl_ip':[0-9]+,'dl_dht':0,'dl_tr':[0-9]+,'"
       "interval':[0-9]+,}"},
  };
  expect_records(seen, cases);
}

TEST_F(AlertRecords, AFileErrorAndADeletionThatFailsCarryTheirFields) {
  const fs::path seed_dir = tmp_.path() / "seed", root = tmp_.path() / "root";
  const std::string info_hash = make_game_torrent(seed_dir, root);
  Seeder seeder(root / "game.torrent", seed_dir);

  std::vector<AlertSeen> seen;
  {
    // A folder where the torrent wants its readme file: the first write fails.
    const fs::path other = tmp_.path() / "other";
    fs::create_directories(other / "game" / "readme.txt" / "x");
    fs::copy_file(root / "game.torrent", other / "game.torrent");
    auto client = make_client(other);
    client->add_file("game.torrent", u"");
    client->handle().connect_peer(lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"),
                                                    static_cast<std::uint16_t>(seeder.port())));
    ASSERT_TRUE(await(*client, seen, "file_error_alert"));
    ASSERT_TRUE(await(*client, seen, "torrent_error_alert"));
    client->session().remove_torrent(client->handle(), lt::session::delete_files);
    ASSERT_TRUE(
        await(*client, seen, "torrent_delete_failed_alert"));  // the folder in the way stays
    client->abort();
  }

  const std::vector<RecordCase> cases = {
      {"file_error_alert",  // EISDIR
       "{'file':'[^']*/other/game/readme\\.txt','error_cat':'system','error_code':21,}"},
      {"torrent_error_alert", "{'error_cat':'system','error_code':21,}"},
      {"torrent_delete_failed_alert",
       "{'error_cat':'system','error_code':39,'info_hash':'" + info_hash + "',}"},  // ENOTEMPTY
      // A kind without entries of its own; here for the folder in readme.txt's place.
      {"oversized_file_alert", "{}"},
  };
  expect_records(seen, cases);
}

TEST_F(AlertRecords, HandWrittenPeersATrackerAndFailuresOfItsOwnCarryTheirFields) {
  // A client that meets peers written by hand, a tracker with more to tell, and failures of its
  // own. The tracker reports an external address and answers scrapes.
  HttpServer http;
  const fs::path seed_dir = tmp_.path() / "seed";
  http.serve("/more/announce", 200,
             std::string("d8:intervali1800e5:peers0:11:external ip4:") +
                 std::string("\xcb\x00\x71\x05", 4) + "e");  // 203.0.113.5
  const fs::path peers_root = tmp_.path() / "peers";
  constexpr int kBlock = RawPeer::kBlock;
  // Pieces of one block each, so one unanswered request holds up its whole piece; more of them
  // than the client asks for at first.
  constexpr int kPieces = 32;
  make_torrent(seed_dir, "blocks", {{"blocks.bin", kPieces * kBlock}},
               peers_root / "blocks.torrent", kBlock, http.url("/more/announce"));
  make_torrent(seed_dir, "meta", {{"meta.bin", kBlock}}, peers_root / "meta.torrent", kBlock);
  make_torrent(seed_dir, "spare", {{"spare.bin", 2 * kBlock}}, peers_root / "spare.torrent",
               kBlock);
  const auto blocks = std::make_shared<lt::torrent_info>((peers_root / "blocks.torrent").string());
  const std::string blocks_hash = hash_hex(blocks->info_hashes().v1);
  const std::string content = read_file(seed_dir / "blocks" / "blocks.bin");
  const auto block_of = [&](int piece) {
    return content.substr(static_cast<std::size_t>(piece) * kBlock, kBlock);
  };
  http.serve("/more/scrape", 200,
             "d5:filesd20:" + std::string(blocks->info_hashes().v1.data(), 20) +
                 "d8:completei5e10:downloadedi7e10:incompletei3eeee");
  std::vector<AlertSeen> seen;
  int unasked = 0, corrupted = 0;
  {
    auto client = make_client(peers_root);
    {
      const testing_support::HeldPort busy(true);
      EXPECT_ANY_THROW(client->listen_on(busy.port(), busy.port()));
    }
    client->listen_on(0, 0);
    const testing_support::HeldPort no_router(false);  // an I2P router that refuses connections
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::request_timeout, 2);  // a silent peer is found out soon
    // The scrape URL on loopback does not end in "announce" (libtorrent's SSRF rule).
    pack.set_bool(lt::settings_pack::ssrf_mitigation, false);
    pack.set_str(lt::settings_pack::i2p_hostname, "127.0.0.1");
    pack.set_int(lt::settings_pack::i2p_port, no_router.port());
    client->session().apply_settings(pack);
    lt::ip_filter filter;
    filter.add_rule(lt::make_address_v4("127.0.0.2"), lt::make_address_v4("127.0.0.2"),
                    lt::ip_filter::blocked);
    client->session().set_ip_filter(filter);
    ASSERT_TRUE(await(*client, seen, "i2p_alert"));

    // Started at once: a paused or queued torrent turns incoming peers away.
    const auto add = [&](lt::add_torrent_params params) {
      params.save_path = params.save_path.empty() ? peers_root.string() : params.save_path;
      params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
      return client->session().add_torrent(std::move(params));
    };
    lt::add_torrent_params blocks_params;
    blocks_params.ti = blocks;
    const lt::torrent_handle handle = add(blocks_params);
    ASSERT_TRUE(await(*client, seen, "torrent_checked_alert"));
    ASSERT_TRUE(await(*client, seen, "external_ip_alert"));
    handle.scrape_tracker(0);
    ASSERT_TRUE(await(*client, seen, "scrape_reply_alert"));
    handle.connect_peer(lt::tcp::endpoint(lt::make_address_v4("127.0.0.2"), 6881));
    ASSERT_TRUE(await(*client, seen, "peer_blocked_alert"));

    {
      RawPeer peer(client->listen_port(), blocks->info_hashes().v1);
      peer.request(0, 0, kBlock);  // neither interested nor asking for a piece the client has
      ASSERT_TRUE(await(*client, seen, "invalid_request_alert"));
      peer.message(5, std::string(kPieces / 8, '\xff'));  // bitfield: every piece
      peer.message(1);                                    // unchoke
      std::vector<int> asked =
          peer.requests(std::chrono::seconds(60), std::chrono::milliseconds(300));
      ASSERT_FALSE(asked.empty());
      ASSERT_TRUE(await(*client, seen, "block_timeout_alert"));  // nothing answered
      // Late answers, then the next request answered at once.
      for (const int piece : asked) peer.piece(piece, block_of(piece));
      const std::optional<std::string> next = peer.await(6);
      ASSERT_TRUE(next);
      asked.push_back(RawPeer::u32_at(*next, 0));
      peer.piece(asked.back(), block_of(asked.back()));
      ASSERT_TRUE(await(*client, seen, "peer_unsnubbed_alert"));
      peer.message(0);  // choke: no more requests
      for (const int piece :
           peer.requests(std::chrono::milliseconds(300), std::chrono::milliseconds(300)))
        asked.push_back(piece);
      while (std::find(asked.begin(), asked.end(), unasked) != asked.end()) ++unasked;
      ASSERT_LT(unasked, kPieces);
      peer.piece(unasked, block_of(unasked));
      ASSERT_TRUE(await(*client, seen, "unwanted_block_alert"));
      peer.message(1);  // unchoke
      const std::optional<std::string> last = peer.await(6);
      ASSERT_TRUE(last);
      corrupted = RawPeer::u32_at(*last, 0);
      peer.piece(corrupted, std::string(kBlock, 'x'));  // the only peer of the piece: banned
      ASSERT_TRUE(await(*client, seen, "hash_failed_alert"));
      ASSERT_TRUE(await(*client, seen, "peer_ban_alert"));
    }
    {
      RawPeer peer(client->listen_port(), blocks->info_hashes().v1);
      peer.piece(99, "torn");  // a piece the torrent does not have
      ASSERT_TRUE(await(*client, seen, "peer_error_alert"));
    }
    handle.save_resume_data();
    ASSERT_TRUE(await(*client, seen, "save_resume_data_alert"));
    handle.save_resume_data(lt::torrent_handle::only_if_modified);
    ASSERT_TRUE(await(*client, seen, "save_resume_data_failed_alert"));
    {
      // Limits below what the protocol alone costs.
      handle.set_upload_limit(1);
      handle.set_download_limit(1);
      RawPeer peer(client->listen_port(), blocks->info_hashes().v1);
      ASSERT_TRUE(await(*client, seen, "performance_alert", [&] { peer.keep_alive(); }));
    }
    {
      // Metadata for the magnet link's info-hash that is not its metadata.
      lt::add_torrent_params magnet;
      magnet.info_hashes = lt::torrent_info((peers_root / "meta.torrent").string()).info_hashes();
      add(magnet);
      RawPeer peer(client->listen_port(), magnet.info_hashes.v1, true);
      const std::string metadata(1000, 'x');
      const std::string size = std::to_string(metadata.size());
      peer.message(20,
                   std::string(1, '\0') + "d1:md11:ut_metadatai3ee13:metadata_sizei" + size + "ee");
      const std::optional<std::string> handshake = peer.await(20);
      ASSERT_TRUE(handshake);
      const std::size_t at = handshake->find("11:ut_metadatai");
      ASSERT_NE(at, std::string::npos);
      const char theirs = static_cast<char>(std::atoi(handshake->c_str() + at + 15));
      ASSERT_TRUE(peer.await(20));  // the request for piece 0
      peer.message(20,
                   theirs + ("d8:msg_typei1e5:piecei0e10:total_sizei" + size + "ee") + metadata);
      ASSERT_TRUE(await(*client, seen, "metadata_failed_alert"));
    }
    {
      // A torrent for SSL peers only, without a certificate of ours for it.
      lt::file_storage files;
      lt::add_files(files, (seed_dir / "meta").string());
      lt::create_torrent secured(files, kBlock, lt::create_torrent::v1_only);
      secured.set_root_cert(kRootCertificate);
      lt::set_piece_hashes(secured, seed_dir.string());
      std::vector<char> buffer;
      lt::bencode(std::back_inserter(buffer), secured.generate());
      lt::add_torrent_params params;
      params.ti = std::make_shared<lt::torrent_info>(buffer, lt::from_span);
      add(params);
      ASSERT_TRUE(await(*client, seen, "torrent_need_cert_alert"));
    }
    {
      // Resume data that claims every piece of files that are not there.
      lt::add_torrent_params resumed;
      resumed.ti = std::make_shared<lt::torrent_info>((peers_root / "spare.torrent").string());
      resumed.have_pieces.resize(resumed.ti->num_pieces(), true);
      resumed.save_path = (tmp_.path() / "empty").string();
      add(resumed);
      ASSERT_TRUE(await(*client, seen, "fastresume_rejected_alert"));
    }
    client->session().remove_torrent(handle, lt::session::delete_files);
    ASSERT_TRUE(await(*client, seen, "torrent_deleted_alert"));
    client->abort();
  }

  const std::vector<RecordCase> cases = {
      {"listen_failed_alert",
       "{'endpoint':'127\\.0\\.0\\.1','error_cat':'system','error_code':98,'operation':2,'sock_"
       "type':0,}"},                                              // EADDRINUSE at bind, TCP
      {"i2p_alert", "{'error_cat':'system','error_code':111,}"},  // ECONNREFUSED
      {"external_ip_alert", "{'external_address':'203\\.0\\.113\\.5',}"},
      {"scrape_reply_alert",
       "{'url':'" + escaped(http.url("/more/announce")) + "','incomplete':3,'complete':5,}"},
      {"peer_blocked_alert", "{'ip':'127\\.0\\.0\\.2','reason':0,}"},  // the IP filter
      {"incoming_connection_alert", "{'socket_type':1,'ip':'127\\.0\\.0\\.1',}"},
      {"invalid_request_alert", "{" + ip_ + ",'request':\\[0,0,16384\\],}"},
      {"peer_snubbed_alert", "{}"},
      {"block_timeout_alert", "{" + ip_ + ",'block_index':0,'piece_index':[0-9]+,}"},
      {"peer_unsnubbed_alert", "{" + ip_ + ",}"},
      {"unwanted_block_alert",
       "{" + ip_ + ",'block_index':0,'piece_index':" + std::to_string(unasked) + ",}"},
      {"hash_failed_alert", "{'piece_index':" + std::to_string(corrupted) + ",}"},
      {"peer_ban_alert", "{" + ip_ + ",}"},
      {"peer_error_alert", "{" + ip_ + ",'error_cat':'libtorrent','error_code':" +
                               std::to_string(lt::errors::invalid_piece) + ",}"},
      {"save_resume_data_failed_alert", "{'error_cat':'libtorrent','error_code':" +
                                            std::to_string(lt::errors::resume_data_not_modified) +
                                            ",}"},
      {"performance_alert", "{'warning_code':(2|3),}"},  // upload or download limit too low
      {"metadata_failed_alert", "{'error_cat':'libtorrent','error_code':" +
                                    std::to_string(lt::errors::mismatching_info_hash) + ",}"},
      {"fastresume_rejected_alert", "{'error_cat':'libtorrent','error_code':" +
                                        std::to_string(lt::errors::mismatching_file_size) + ",}"},
      {"torrent_deleted_alert", "{'info_hash':'" + blocks_hash + "',}"},
      {"torrent_need_cert_alert", "{" + no_error_ + ",}"},
  };
  expect_records(seen, cases);
}

TEST_F(AlertRecords, DhtLookupsAndItemsCarryTheirFields) {
  const fs::path seed_dir = tmp_.path() / "seed", peers_root = tmp_.path() / "peers";
  constexpr int kBlock = RawPeer::kBlock;
  make_torrent(seed_dir, "meta", {{"meta.bin", kBlock}}, peers_root / "meta.torrent", kBlock);
  std::vector<AlertSeen> seen;

  // A client finds its peer through the DHT, from a magnet link: a helper session and the
  // client know only each other as nodes on 127.0.0.1 (no bootstrap routers), announce the torrent
  // and ask for it, and the helper hands over the metadata.
  const auto meta = std::make_shared<lt::torrent_info>((peers_root / "meta.torrent").string());
  const std::string meta_hash = hash_hex(meta->info_hashes().v1);
  int helper_port = 0;
  {
    const auto dht_on_loopback = [](lt::settings_pack pack) {
      pack.set_bool(lt::settings_pack::enable_dht, true);
      pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
      // Every node here has the address 127.0.0.1 and an id it did not derive from it.
      pack.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
      pack.set_bool(lt::settings_pack::dht_restrict_search_ips, false);
      pack.set_bool(lt::settings_pack::dht_enforce_node_id, false);
      pack.set_bool(lt::settings_pack::dht_prefer_verified_node_ids, false);
      pack.set_bool(lt::settings_pack::dht_ignore_dark_internet, false);
      pack.set_int(lt::settings_pack::dht_block_ratelimit, 1000);
      return pack;
    };
    lt::settings_pack helper_pack = dht_on_loopback(loopback_settings());
    helper_pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::dht);
    lt::session helper(helper_pack);  // with the metadata extension
    helper_port = helper.listen_port();
    auto client = make_client(tmp_.path() / "dht");
    client->session().apply_settings(dht_on_loopback({}));
    client->session().add_dht_node({"127.0.0.1", helper_port});
    helper.add_dht_node({"127.0.0.1", client->listen_port()});
    ASSERT_TRUE(await(*client, seen, "dht_bootstrap_alert"));  // the client's node is up
    lt::add_torrent_params params;
    params.ti = meta;
    params.save_path = seed_dir.string();
    params.flags |= lt::torrent_flags::seed_mode;
    params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    const lt::torrent_handle seeding = helper.add_torrent(params);
    lt::add_torrent_params magnet;
    magnet.info_hashes = meta->info_hashes();
    magnet.save_path = (tmp_.path() / "dht").string();
    magnet.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    const lt::torrent_handle wanting = client->session().add_torrent(magnet);
    // Announce now rather than when the routing tables have settled.
    seeding.force_dht_announce();
    wanting.force_dht_announce();
    const auto found = [&](const std::vector<AlertSeen>& s) {
      const auto has = [&](const char* type, const std::string& part) {
        for (const std::string& record : records_of(s, type))
          if (record.find(part) != std::string::npos) return true;
        return false;
      };
      return has("dht_get_peers_alert", meta_hash) && has("dht_announce_alert", meta_hash) &&
             has_alert(s, "dht_reply_alert") && has_alert(s, "metadata_received_alert");
    };
    // The client's first lookup can take seconds to report its peers; a second one, made once
    // the helper holds the client's announce, reports at once.
    bool stored = false;
    ASSERT_TRUE(testing_support::wait_until(
        [&] {
          helper.wait_for_alert(std::chrono::milliseconds(100));
          std::vector<lt::alert*> alerts;
          helper.pop_alerts(&alerts);
          for (const lt::alert* a : alerts)
            stored = stored || lt::alert_cast<lt::dht_announce_alert>(a);
          return stored;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(0)))
        << "the helper heard no announce";
    wanting.force_dht_announce();
    EXPECT_TRUE(pump(*client, seen, found, std::chrono::seconds(60)));

    // Items stored in the DHT and read back: an immutable one, and a mutable one signed with a
    // key made from a fixed seed.
    const auto puts = [](std::size_t n) {
      return [n](const std::vector<AlertSeen>& s) {
        return records_of(s, "dht_put_alert").size() >= n;
      };
    };
    const lt::sha1_hash target = client->session().dht_put_item(lt::entry("a value"));
    ASSERT_TRUE(pump(*client, seen, puts(1), std::chrono::seconds(60)));
    client->session().dht_get_item(target);
    ASSERT_TRUE(await(*client, seen, "dht_immutable_item_alert"));
    const auto [public_key, secret_key] = lt::dht::ed25519_create_keypair(std::array<char, 32>{});
    client->session().dht_put_item(public_key.bytes, [pk = public_key, sk = secret_key](
                                                         lt::entry& value,
                                                         std::array<char, 64>& signature,
                                                         std::int64_t& sequence,
                                                         const std::string& salt) {
      value = lt::entry("a signed value");
      std::vector<char> bytes;
      lt::bencode(std::back_inserter(bytes), value);
      ++sequence;
      signature =
          lt::dht::sign_mutable_item(bytes, salt, lt::dht::sequence_number(sequence), pk, sk).bytes;
    });
    ASSERT_TRUE(pump(*client, seen, puts(2), std::chrono::seconds(60)));
    client->session().dht_get_item(public_key.bytes);
    ASSERT_TRUE(await(*client, seen, "dht_mutable_item_alert"));
    client->abort();
  }

  const std::vector<RecordCase> cases = {
      {"dht_bootstrap_alert", "{}"},
      {"dht_get_peers_alert", "{'info_hash':'" + meta_hash + "',}"},
      {"dht_announce_alert",
       "{" + ip_ + ",'port':" + std::to_string(helper_port) + ",'info_hash':'" + meta_hash + "',}"},
      {"dht_reply_alert",
       "{'url':'','num_peers':[1-9][0-9]*,}"},  // a tracker alert without a tracker
      {"metadata_received_alert", "{}"},
      {"dht_put_alert", "{}"},
      {"dht_immutable_item_alert", "{}"},
      {"dht_mutable_item_alert", "{}"},
  };
  expect_records(seen, cases);
}

}  // namespace
