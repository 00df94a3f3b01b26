// `torrent::Client`: the launcher's BitTorrent engine behind the page's torrent.* functions.
//
// One session with at most one torrent. Every operation runs on the background thread (the
// module posts all torrent calls there); only the alert notify callable is called from
// libtorrent's own thread. Operations report failure by throwing: boost::system::system_error
// with the what-texts "listen", "torrent_info", "add_torrent" (see common::throw_error),
// std::invalid_argument("name") for an unknown option, std::runtime_error otherwise.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace torrent {

// Called once per alert: category bits, type name ("torrent_finished_alert"), libtorrent's
// message, the alert record (script-object text).
using AlertHandler = std::function<void(int category, const std::string& type,
                                        const std::string& message, const std::string& record)>;

class Client {
 public:
  virtual ~Client() = default;

  // notify runs on a libtorrent thread each time the alert queue turns non-empty (once per
  // transition, not once per alert). It should only wake the background thread.
  virtual void set_alert_notify(std::function<void()> notify) = 0;
  // Takes every queued alert and calls handler once per alert, oldest first. Formatting a save
  // resume data alert writes the resume file.
  virtual void process_alerts(const AlertHandler& handler) = 0;
  // Listens on 0.0.0.0, on the first free port of first..last.
  virtual void listen_on(int first, int last) = 0;
  virtual void enable_upnp(bool enabled) = 0;
  virtual void enable_natpmp(bool enabled) = 0;
  // Sets one option by its (1.0) name; an unknown name throws std::invalid_argument("name").
  virtual void set_session_option(const std::string& name, double value) = 0;
  virtual void set_alert_mask(int mask) = 0;
  // Asks for a state update alert.
  virtual void post_status() = 0;
  // Adds the torrent whose .torrent is at url (http or https; magnet links too), or in the
  // file `name` (relative to the game root). A non-empty resume name reads resume data from
  // the game root's file of that name; unreadable resume data is ignored.
  virtual void add_url(const std::string& url, const std::u16string& resume_name) = 0;
  // The second half of add_url for a .torrent file downloaded elsewhere: adds the torrent of its
  // bytes, failing as add_url fails after its download.
  virtual void add_torrent_data(const std::vector<char>& data,
                                const std::u16string& resume_name) = 0;
  virtual void add_file(const std::string& name, const std::u16string& resume_name) = 0;
  // Removes the held torrent, keeping its files. Without one: std::runtime_error
  // "invalid torrent handle used".
  virtual void remove() = 0;
  virtual bool has_torrent() const = 0;
  // The status record; "{}" without a torrent.
  virtual std::string status() = 0;
  // Asks for resume data, to be written to resume_name (relative to the game root) when its
  // alert is processed. Without a torrent only the name is remembered.
  virtual void save_resume_data(int flags, const std::u16string& resume_name) = 0;
  // Pauses (true) or resumes the whole session.
  virtual void pause(bool paused) = 0;
  // Forgets the torrent and shuts the session down; alerts queued so far stay available to
  // process_alerts. Nothing else may be called afterwards.
  virtual void abort() = 0;
};

// The client for a new session: files and resume data live in root (the game root), flags 1
// adds the default plugins, 2 starts DHT, local peer discovery, UPnP and NAT-PMP.
std::shared_ptr<Client> create_client(const std::filesystem::path& root, int flags, int alert_mask);

}  // namespace torrent
