// Helpers for the torrent tests: temporary folders, generated content, .torrent files, a seeding
// libtorrent session on 127.0.0.1 and a loop that drains a client's alerts until a condition
// holds or time runs out.
#pragma once

#include "torrent/client_impl.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace torrent_test {

namespace fs = std::filesystem;

using testing_support::TempDir;

// Pseudo-random bytes, the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);

void write_file(const fs::path& path, const std::string& data);
std::string read_file(const fs::path& path);

struct ContentFile {
  std::string name;  // relative, "/"-separated, below the torrent's folder
  std::size_t size;
};

// Writes the files under dir/top and a v1-only .torrent for the folder `top` to torrent_path.
// tracker: announce URL or empty.
void make_torrent(const fs::path& dir, const std::string& top,
                  const std::vector<ContentFile>& files, const fs::path& torrent_path,
                  int piece_size = 32 * 1024, const std::string& tracker = {});

// A libtorrent session seeding one torrent from save_path, listening on 127.0.0.1 only, TCP
// only, without DHT, LSD, UPnP or NAT-PMP.
class Seeder {
 public:
  Seeder(const fs::path& torrent_file, const fs::path& save_path, int upload_limit = 0);
  ~Seeder();
  int port();
  // Connects to a peer listening on 127.0.0.1:port.
  void connect(int port);
  void set_upload_limit(int bytes_per_second);
  // The peer ids of the peers connected now.
  std::vector<std::string> peer_ids();
  libtorrent::session& session() { return session_; }

 private:
  libtorrent::session session_;
  libtorrent::torrent_handle handle_;
};

// Settings for a client under test: TCP only (uTP is slow on loopback), listening on a free
// port.
void prepare_client(torrent::ClientImpl& client);

// Settings of the tests' own sessions: TCP only on 127.0.0.1 at a free port; no DHT, local
// discovery, UPnP or NAT-PMP; several connections per address (every peer here is 127.0.0.1);
// error alerts.
libtorrent::settings_pack loopback_settings();

struct AlertSeen {
  int category;
  std::string type;
  std::string message;
  std::string record;
};

// Drains client's alerts into `seen` until done(seen) is true or timeout passes. Returns done.
bool pump(torrent::Client& client, std::vector<AlertSeen>& seen,
          const std::function<bool(const std::vector<AlertSeen>&)>& done,
          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// True when an alert of this type is in seen.
bool has_alert(const std::vector<AlertSeen>& seen, const std::string& type);
// The records of every alert of this type.
std::vector<std::string> records_of(const std::vector<AlertSeen>& seen, const std::string& type);

// The loopback HTTP server the tracker and the .torrent downloads use.
using testing_support::HttpServer;

// A BitTorrent HTTP tracker on an HttpServer: remembers the address and port of each announce
// and answers with every peer known (compact form).
class Tracker {
 public:
  explicit Tracker(HttpServer& http);
  std::string url() const { return url_; }
  int announces() const;

 private:
  std::pair<int, std::string> announce(const std::string& target, const std::string& peer);
  std::string url_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, int>> peers_;
  int announces_ = 0;
};

}  // namespace torrent_test
