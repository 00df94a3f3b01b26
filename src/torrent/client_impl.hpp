// `torrent::ClientImpl`: the Client on one libtorrent 2.0 session.
//
// Alerts stay in libtorrent's queue until a drain pops them; a drain (under the queue lock)
// acts on the few alerts the client itself needs (resume data, listen failures, busy files)
// and turns each alert into its page form at once, because libtorrent's alert objects only
// live until the next pop. process_alerts hands the formatted alerts out after unlocking.
#pragma once

#include "torrent/client.hpp"

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace torrent {

class ClientImpl : public Client {
 public:
  struct Options {
    // libtorrent's posix back end (pread/pwrite) instead of the memory-mapped one: on loopback
    // it is as fast or faster, takes less CPU per byte and keeps resident memory near 30 MiB
    // where the mapped files grow it toward their size.
    bool posix_disk_io = true;
    // The address listen_on binds to (tests keep everything on 127.0.0.1).
    std::string listen_address = "0.0.0.0";
  };

  ClientImpl(std::filesystem::path root, int flags, int alert_mask)
      : ClientImpl(std::move(root), flags, alert_mask, Options{}) {}
  ClientImpl(std::filesystem::path root, int flags, int alert_mask, Options options);
  ~ClientImpl() override;

  void set_alert_notify(std::function<void()> notify) override;
  void process_alerts(const AlertHandler& handler) override;
  void listen_on(int first, int last) override;
  void enable_upnp(bool enabled) override;
  void enable_natpmp(bool enabled) override;
  void set_session_option(const std::string& name, double value) override;
  void set_alert_mask(int mask) override;
  void post_status() override;
  void add_url(const std::string& url, const std::u16string& resume_name) override;
  void add_torrent_data(const std::vector<char>& data, const std::u16string& resume_name) override;
  void add_file(const std::string& name, const std::u16string& resume_name) override;
  void remove() override;
  bool has_torrent() const override;
  std::string status() override;
  void save_resume_data(int flags, const std::u16string& resume_name) override;
  void pause(bool paused) override;
  void abort() override;

  // For tests and the benchmark.
  libtorrent::session& session() { return session_; }
  libtorrent::torrent_handle handle() const { return torrent_; }
  int listen_port() { return session_.listen_port(); }

 private:
  struct Formatted {
    int category;
    std::string type;
    std::string message;
    std::string record;
  };

  void add(libtorrent::add_torrent_params params, const std::u16string& resume_name);
  // Pops libtorrent's alerts into queue_. Requires mutex_.
  void drain_locked();
  // Keeps a port-mapping wish (UPnP or NAT-PMP: wanted and the session's setting of it) and
  // applies it once listen_on has run.
  void want_port_mapping(bool& wanted, int setting, bool enabled);

  std::mutex mutex_;
  std::deque<Formatted> queue_;        // guarded by mutex_
  std::filesystem::path resume_file_;  // relative to root_; guarded by mutex_; empty: none
  std::optional<boost::system::error_code> listen_error_;  // guarded by mutex_
  bool aborted_ = false;                                   // guarded by mutex_
  libtorrent::session session_;
  libtorrent::torrent_handle torrent_;
  bool page_paused_ = false;
  std::uint32_t last_status_tick_;
  std::filesystem::path root_;
  std::string listen_address_;
  // UPnP and NAT-PMP as the page wants them; applied from listen_on on. Bg thread only.
  bool upnp_wanted_;
  bool natpmp_wanted_;
  bool listening_on_ = false;
};

}  // namespace torrent
