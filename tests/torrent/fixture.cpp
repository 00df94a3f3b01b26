/*
 * Builds test content and .torrent files, runs a seeding libtorrent session and a small HTTP
 * tracker, and drains a client's alerts for the torrent tests. random_bytes feeds write_file
 * inside make_torrent, which then hashes the written folder and writes the bencoded torrent.
 * Seeder opens a session with loopback_settings and adds that torrent in seed mode from the same
 * folder. pump repeatedly calls the client's process_alerts and appends to a caller-owned vector,
 * which has_alert and records_of then search. Tracker installs its announce handler on an
 * HttpServer and keeps its peer list and announce count under one mutex.
 */
#include "torrent/fixture.hpp"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include <boost/asio/ip/address_v4.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace lt = libtorrent;

namespace torrent_test {

// Each generator draw fills four bytes, low byte first; e.g. n = 6 takes two draws and keeps only
// the two low bytes of the second. mt19937 is deterministic, so the same (n, seed) always yields
// the same string.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint32_t v = gen();
    // The `i + j < n` bound trims the last draw when n is not a multiple of 4.
    for (std::size_t j = 0; j < 4 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

void write_file(const fs::path& path, const std::string& data) {
  // Missing parent folders are created first, so callers can write deep paths such as
  // dir/top/a/b.bin directly.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The stream is checked after writing, so a failed open or write throws instead of leaving a
  // short or missing file unnoticed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Binary mode keeps bytes exact for content comparisons; a file that cannot be opened yields an
// empty string, not an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void make_torrent(const fs::path& dir, const std::string& top,
                  const std::vector<ContentFile>& files, const fs::path& torrent_path,
                  int piece_size, const std::string& tracker) {
  // Seeds start at 1 and rise per file, so files get different content while reruns rebuild
  // identical content and identical piece hashes.
  unsigned seed = 1;
  for (const ContentFile& f : files) write_file(dir / top / f.name, random_bytes(f.size, seed++));
  lt::file_storage storage;
  // add_files walks dir/top on disk, so the torrent's root folder is named `top` and its file list
  // is whatever that folder holds, including files not listed in `files`.
  lt::add_files(storage, (dir / top).string());
  lt::create_torrent ct(storage, piece_size, lt::create_torrent::v1_only);
  if (!tracker.empty()) ct.add_tracker(tracker);
  // Hashes are read relative to `dir`, the parent of top, because the paths stored in the torrent
  // begin with top.
  lt::set_piece_hashes(ct, dir.string());
  std::vector<char> buffer;
  // generate() yields the torrent dictionary; bencoding it into the buffer gives the bytes written
  // as the .torrent file.
  lt::bencode(std::back_inserter(buffer), ct.generate());
  write_file(torrent_path, std::string(buffer.begin(), buffer.end()));
}

lt::settings_pack loopback_settings() {
  lt::settings_pack pack;
  // Port 0 lets the system pick a free port; Seeder::port and the client read the bound port back
  // afterwards.
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
  return pack;
}

Seeder::Seeder(const fs::path& torrent_file, const fs::path& save_path, int upload_limit)
    : session_(lt::session_params(loopback_settings(), {})) {
  lt::add_torrent_params params;
  params.ti = std::make_shared<lt::torrent_info>(torrent_file.string());
  params.save_path = save_path.string();
  // seed_mode makes libtorrent treat the files under save_path as complete without checking them
  // first, so the content must already be there, as make_torrent leaves it.
  params.flags |= lt::torrent_flags::seed_mode;
  // Clearing paused and auto_managed starts the torrent active and keeps the session's queueing
  // from pausing it.
  params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  handle_ = session_.add_torrent(std::move(params));
  // Only a positive limit is applied; 0 or less leaves the torrent's default limit untouched.
  if (upload_limit > 0) set_upload_limit(upload_limit);
}

Seeder::~Seeder() = default;

int Seeder::port() {
  return session_.listen_port();
}

void Seeder::connect(int port) {
  // The seeder dials the client itself, so tests find each other without a tracker or any
  // discovery.
  handle_.connect_peer(
      lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)));
}

void Seeder::set_upload_limit(int bytes_per_second) {
  handle_.set_upload_limit(bytes_per_second);
}

std::vector<std::string> Seeder::peer_ids() {
  std::vector<lt::peer_info> peers;
  // A snapshot of the peers connected at this moment; the list changes as peers connect and drop.
  handle_.get_peer_info(peers);
  std::vector<std::string> ids;
  // Each peer id is copied as its raw bytes, not as hex.
  for (const lt::peer_info& p : peers) ids.emplace_back(p.pid.data(), p.pid.size());
  return ids;
}

void prepare_client(torrent::ClientImpl& client) {
  // uTP is turned off in both directions, matching loopback_settings, so both ends only speak TCP.
  client.set_session_option("enable_outgoing_utp", 0);
  client.set_session_option("enable_incoming_utp", 0);
  // every peer here has the address 127.0.0.1
  client.set_session_option("allow_multiple_connections_per_ip", 1);
  client.listen_on(0, 0);
}

bool pump(torrent::Client& client, std::vector<AlertSeen>& seen,
          const std::function<bool(const std::vector<AlertSeen>&)>& done,
          std::chrono::milliseconds timeout) {
  // Each 20 ms round drains every pending alert into seen and then tests done on everything
  // collected so far, including alerts from earlier pump calls if the same vector is reused.
  return testing_support::wait_until(
      [&] {
        client.process_alerts([&](int category, const std::string& type, const std::string& message,
                                  const std::string& record) {
          seen.push_back({category, type, message, record});
        });
        return done(seen);
      },
      timeout, std::chrono::milliseconds(20));
}

bool has_alert(const std::vector<AlertSeen>& seen, const std::string& type) {
  // A linear scan that stops at the first match.
  for (const AlertSeen& a : seen)
    if (a.type == type) return true;
  return false;
}

// Records come back in the order the alerts arrived; the result is empty when no alert matches.
std::vector<std::string> records_of(const std::vector<AlertSeen>& seen, const std::string& type) {
  std::vector<std::string> out;
  for (const AlertSeen& a : seen)
    if (a.type == type) out.push_back(a.record);
  return out;
}

}  // namespace torrent_test

namespace torrent_test {

// The handler captures this, so the Tracker has to stay alive for as long as the server may call
// /announce.
Tracker::Tracker(HttpServer& http) : url_(http.url("/announce")) {
  http.handle("/announce", [this](const std::string& target, const std::string& peer) {
    return announce(target, peer);
  });
}

int Tracker::announces() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return announces_;
}

// param parses the query by hand: it looks for name= right after the '?' or any '&' and returns up
// to the next '&' or the end; e.g. for "/announce?info_hash=x&port=6881&event=started",
// param("port") gives "6881". Values are not URL-decoded.
std::pair<int, std::string> Tracker::announce(const std::string& target, const std::string& peer) {
  auto param = [&](const std::string& name) -> std::string {
    const std::string key = name + "=";
    for (std::size_t at = target.find('?'); at != std::string::npos; at = target.find('&', at)) {
      ++at;
      if (target.compare(at, key.size(), key) == 0) {
        const std::size_t end = target.find('&', at);
        return target.substr(at + key.size(),
                             end == std::string::npos ? std::string::npos : end - at - key.size());
      }
    }
    return {};
  };
  // atoi turns a missing or non-numeric port into 0, which is rejected below.
  const int port = std::atoi(param("port").c_str());
  boost::system::error_code ec;
  // Only the parse result matters here: ec is set when the remote address is not IPv4.
  boost::asio::ip::make_address_v4(peer, ec);  // IPv4 peers only
  std::lock_guard<std::mutex> lock(mutex_);
  // The count rises before validation, so rejected announces are counted too.
  ++announces_;
  // Trackers report errors in a bencoded body with status 200, not through the HTTP status.
  if (ec || port <= 0) return {200, "d14:failure reason11:bad requeste"};
  const std::pair<std::string, int> me{peer, port};
  // Peers are keyed by (address, port), so loopback clients on one address but different ports
  // stay distinct, and a repeated announce is not added twice.
  auto it = std::find(peers_.begin(), peers_.end(), me);
  // A "stopped" event removes the peer; any other event, or none, adds it if it is new.
  if (param("event") == "stopped") {
    if (it != peers_.end()) peers_.erase(it);
  } else if (it == peers_.end()) {
    peers_.push_back(me);
  }
  std::string compact;
  for (const auto& [ip, p] : peers_) {
    const auto bytes = boost::asio::ip::make_address_v4(ip).to_bytes();
    compact.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    compact += static_cast<char>(p >> 8);
    compact += static_cast<char>(p & 0xff);
  }
  // The list includes the announcing peer itself, and the 5-second interval asks clients to
  // announce again often.
  return {200, "d8:intervali5e5:peers" + std::to_string(compact.size()) + ":" + compact + "e"};
}

}  // namespace torrent_test
