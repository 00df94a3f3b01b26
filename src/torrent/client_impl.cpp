#include "torrent/client_impl.hpp"

#include "common/atomic_file.hpp"
#include "common/beneath.hpp"
#include "common/config.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"
#include "common/log.hpp"
#include "common/move_aside.hpp"
#include "common/text.hpp"
#include "torrent/admission.hpp"
#include "torrent/fetch.hpp"
#include "torrent/record.hpp"
#include "torrent/settings.hpp"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace lt = libtorrent;

namespace torrent {
namespace {

// The largest .torrent or resume file read into memory.
constexpr std::size_t kMaxMetadataBytes = 64u << 20;

// The alert categories the page knows (libtorrent 1.x); libtorrent 2.0's further ones (the log
// categories) would post an alert, and a page call, per log line.
constexpr int kPageAlertCategories = 0x1FFF;

lt::session_params make_session_params(int flags, int alert_mask, bool posix_disk_io,
                                       const std::string& listen_address) {
  lt::settings_pack pack;
  put_throughput_defaults(pack);
  put_web_seed_defaults(pack);
  pack.set_str(lt::settings_pack::peer_fingerprint, lt::generate_fingerprint("QV", 0, 18, 0, 0));
  pack.set_int(lt::settings_pack::alert_mask, alert_mask & kPageAlertCategories);
  // Until the page picks its ports with listen_on, a port of the system's choice: libtorrent
  // announces to trackers only from listening sockets, so without one a torrent that finds its
  // peers through a tracker would never start.
  pack.set_str(lt::settings_pack::listen_interfaces, listen_address + ":0");
  const bool features = (flags & 2) != 0;
  pack.set_bool(lt::settings_pack::enable_dht, features);
  pack.set_bool(lt::settings_pack::enable_lsd, features);
  // No port mapping on the router for the provisional port: UPnP and NAT-PMP start with
  // listen_on (see ClientImpl::listen_on).
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  lt::session_params params =
      (flags & 1) ? lt::session_params(std::move(pack)) : lt::session_params(std::move(pack), {});
  params.disk_io_constructor =
      posix_disk_io ? lt::posix_disk_io_constructor : lt::mmap_disk_io_constructor;
  return params;
}

// The whole regular file the page path names, read beneath root without blocking (a link out
// of the root 161, a special file 1920), at most max_bytes; std::nullopt with ec set otherwise.
std::optional<std::vector<char>> read_page_file(const std::filesystem::path& root,
                                                const std::string& name, std::size_t max_bytes,
                                                boost::system::error_code& ec) {
  struct stat st {};
  common::FileHandle file = common::open_page_file_for_reading(root, name, st, ec);
  if (!file) return std::nullopt;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ec = common::system_error_code(S_ISREG(st.st_mode) ? EFBIG : EISDIR);
    return std::nullopt;
  }
  std::vector<char> data(static_cast<std::size_t>(st.st_size));
  if (!file.read_exactly(data.data(), data.size(), ec)) return std::nullopt;
  return data;
}

// Replaces the resume file rel beneath root whole (common::AtomicFile), so the old one survives
// a crash or a failed write and a link leading outside the root is never written through.
// Failures are dropped silently.
void write_resume_file(const std::filesystem::path& root, const std::filesystem::path& rel,
                       const std::vector<char>& data) {
  boost::system::error_code ec;
  const common::FileHandle dir = common::open_root(root, ec);
  if (dir) common::write_file_atomic_beneath(dir.get(), rel, data.data(), data.size(), ec);
}

void prepare_existing_files(const lt::torrent_info& info, const std::filesystem::path& save_path) {
  // libtorrent opens and writes the files itself: every existing file that a running program
  // holds (runs or maps) gets a new copy first, so the program keeps its bytes (common's rule).
  // An existing file longer than the torrent's is then cut to its size: the posix disk back end
  // writes the pieces into it but never shortens it, and the bytes past the end are no part of
  // the torrent (the mapped back end sets the size itself).
  const common::MappedFiles mapped;
  const lt::file_storage& files = info.files();
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    const std::filesystem::path file = save_path / files.file_path(i);
    common::move_aside_if_busy(file, &mapped);
    const common::FileHandle fd(
        ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > files.file_size(i) && ::ftruncate(fd.get(), files.file_size(i)) != 0)
      common::log_entry(common::LogLevel::warning, "torrent",
                        "cannot cut " + file.string() + " to the torrent's size");
  }
}

// Errors of the operating system reach the page as the "system" category with Windows values,
// as every other error of the launcher does; libtorrent's own categories stay as they are.
boost::system::error_code page_error(const boost::system::error_code& ec) {
  if (!common::is_errno_error(ec)) return ec;
  switch (ec.value()) {
    case EADDRINUSE:
      return common::win_error_code(common::win_address_in_use);
    case EADDRNOTAVAIL:
      return common::win_error_code(common::win_address_not_available);
    case EACCES:
      return common::win_error_code(common::win_socket_access);
    default:
      return common::system_error_code(ec.value());
  }
}

[[noreturn]] void throw_file_error(const boost::system::error_code& ec, const std::string& what) {
  if (common::is_errno_error(ec)) common::throw_error(common::system_error_code(ec.value()), what);
  common::throw_error(ec, what);
}

}  // namespace

std::shared_ptr<Client> create_client(const std::filesystem::path& root, int flags,
                                      int alert_mask) {
  ClientImpl::Options options;
  options.posix_disk_io = common::CommandLine::global().switch_value("torrent-disk-io") != "mmap";
  return std::make_shared<ClientImpl>(root, flags, alert_mask, options);
}

ClientImpl::ClientImpl(std::filesystem::path root, int flags, int alert_mask, Options options)
    : session_(
          make_session_params(flags, alert_mask, options.posix_disk_io, options.listen_address)),
      last_status_tick_(common::tick_count()),
      root_(std::move(root)),
      listen_address_(std::move(options.listen_address)),
      upnp_wanted_((flags & 2) != 0),
      natpmp_wanted_((flags & 2) != 0) {}

ClientImpl::~ClientImpl() {
  // No more wake-ups while the session shuts down in its destructor.
  session_.set_alert_notify(std::function<void()>());
}

void ClientImpl::set_alert_notify(std::function<void()> notify) {
  session_.set_alert_notify(std::move(notify));
}

void ClientImpl::drain_locked() {
  std::vector<lt::alert*> alerts;
  session_.pop_alerts(&alerts);
  for (const lt::alert* a : alerts) {
    if (const auto* p = lt::alert_cast<lt::save_resume_data_alert>(a)) {
      if (!resume_file_.empty())
        write_resume_file(root_, resume_file_, lt::write_resume_data_buf(p->params));
    } else if (const auto* p = lt::alert_cast<lt::listen_failed_alert>(a)) {
      if (p->socket_type == lt::socket_type_t::tcp) listen_error_ = p->error;
    } else if (const auto* p = lt::alert_cast<lt::file_error_alert>(a)) {
      // A file of the torrent became busy after the check at add: move it aside and go on.
      if (p->error == boost::system::errc::text_file_busy) {
        std::filesystem::path file(p->filename());
        if (file.is_relative()) file = root_ / file;
        if (common::move_aside_if_busy(file)) {
          p->handle.clear_error();
          p->handle.resume();
        }
      }
    }
    queue_.push_back(
        {alert_category(*a), alert_type_name(*a), alert_message(*a), alert_record(*a)});
  }
}

void ClientImpl::process_alerts(const AlertHandler& handler) {
  std::deque<Formatted> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!aborted_) drain_locked();
    taken.swap(queue_);
  }
  for (const Formatted& f : taken) handler(f.category, f.type, f.message, f.record);
}

void ClientImpl::listen_on(int first, int last) {
  const std::string interfaces = listen_address_ + ":" + std::to_string(first);
  // libtorrent reopens its sockets only when the interface text changes
  const bool same =
      session_.get_settings().get_str(lt::settings_pack::listen_interfaces) == interfaces;
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, interfaces);
  pack.set_int(lt::settings_pack::max_retry_port_bind, last > first ? last - first : 0);
  pack.set_bool(lt::settings_pack::listen_system_port_fallback, false);
  pack.set_bool(lt::settings_pack::enable_upnp, upnp_wanted_);
  pack.set_bool(lt::settings_pack::enable_natpmp, natpmp_wanted_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listen_error_.reset();
  }
  session_.apply_settings(std::move(pack));
  if (same) session_.reopen_network_sockets();
  listening_on_ = true;
  // The sockets are reopened while the settings are applied on libtorrent's thread; the calls
  // below are answered after that, so any listen failure alert has been posted by then and the
  // listen port is the new one.
  const bool listening = session_.is_listening();
  std::optional<boost::system::error_code> error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drain_locked();
    error = listen_error_;
  }
  if (!listening) {
    common::throw_error(
        page_error(error ? *error : boost::system::error_code(boost::asio::error::address_in_use)),
        "listen");
  }
  const int port = session_.listen_port();
  if (first > 0 && (port < first || port > std::max(first, last)))
    common::throw_error(
        page_error(error ? *error : boost::system::error_code(boost::asio::error::address_in_use)),
        "listen");
}

// Before listen_on the wish is kept: no mapping is made for the provisional port.
void ClientImpl::want_port_mapping(bool& wanted, int setting, bool enabled) {
  wanted = enabled;
  if (!listening_on_) return;
  lt::settings_pack pack;
  pack.set_bool(setting, enabled);
  session_.apply_settings(std::move(pack));
}

void ClientImpl::enable_upnp(bool enabled) {
  want_port_mapping(upnp_wanted_, lt::settings_pack::enable_upnp, enabled);
}

void ClientImpl::enable_natpmp(bool enabled) {
  want_port_mapping(natpmp_wanted_, lt::settings_pack::enable_natpmp, enabled);
}

void ClientImpl::set_session_option(const std::string& name, double value) {
  lt::settings_pack pack;
  if (put_session_option(pack, name, value)) session_.apply_settings(std::move(pack));
}

void ClientImpl::set_alert_mask(int mask) {
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::alert_mask, mask & kPageAlertCategories);
  session_.apply_settings(std::move(pack));
}

void ClientImpl::post_status() {
  session_.post_torrent_updates();
}

void ClientImpl::add_url(const std::string& url, const std::u16string& resume_name) {
  lt::error_code ec;
  if (url.rfind("magnet:", 0) == 0) {
    lt::add_torrent_params params = lt::parse_magnet_uri(url, ec);
    if (ec) throw_file_error(ec, "add_torrent");
    add(std::move(params), resume_name);
    return;
  }
  std::vector<char> data = fetch_url(url, kMaxTorrentFileBytes, ec);
  if (ec) common::throw_error(ec, "torrent_info");
  add_torrent_data(data, resume_name);
}

void ClientImpl::add_torrent_data(const std::vector<char>& data,
                                  const std::u16string& resume_name) {
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(lt::span<const char>(data), ec, lt::from_span);
  if (ec) throw_file_error(ec, "torrent_info");
  lt::add_torrent_params params;
  params.ti = std::move(info);
  add(std::move(params), resume_name);
}

void ClientImpl::add_file(const std::string& name, const std::u16string& resume_name) {
  boost::system::error_code ec;
  std::optional<std::vector<char>> data = read_page_file(root_, name, kMaxTorrentFileBytes, ec);
  if (!data) common::throw_error(ec, "torrent_info");
  add_torrent_data(*data, resume_name);
}

void ClientImpl::add(lt::add_torrent_params params, const std::u16string& resume_name) {
  params.save_path = root_.string();
  boost::system::error_code read_ec;
  if (!resume_name.empty()) {
    if (std::optional<std::vector<char>> data =
            read_page_file(root_, common::utf16_to_utf8(resume_name), kMaxMetadataBytes, read_ec)) {
      lt::error_code ec;
      lt::add_torrent_params resumed = lt::read_resume_data(*data, ec);
      const lt::info_hash_t wanted = params.ti ? params.ti->info_hashes() : params.info_hashes;
      // resume data of another torrent is no resume data
      if (!ec && resumed.info_hashes == wanted) {
        if (params.ti) resumed.ti = params.ti;
        resumed.save_path = params.save_path;
        params = std::move(resumed);
      }
    }
  }
  keep_http_web_seeds(params);
  if (params.ti) require_room(*params.ti, root_);
  if (params.ti) prepare_existing_files(*params.ti, root_);
  lt::error_code ec;
  lt::torrent_handle handle = session_.add_torrent(std::move(params), ec);
  if (ec) throw_file_error(ec, "add_torrent");
  torrent_ = handle;
}

void ClientImpl::remove() {
  if (!torrent_.is_valid())
    throw std::runtime_error(lt::error_code(lt::errors::invalid_torrent_handle).message());
  session_.remove_torrent(torrent_);
  torrent_ = lt::torrent_handle();
}

bool ClientImpl::has_torrent() const {
  return torrent_.is_valid();
}

std::string ClientImpl::status() {
  if (!torrent_.is_valid()) return "{}";
  const lt::torrent_status st =
      torrent_.status(lt::torrent_handle::query_accurate_download_counters);
  Record r;
  write_common_status(r, st);
  if ((st.flags & lt::torrent_flags::paused) && !page_paused_ && st.errc) r.boolean("error");
  if (st.state == lt::torrent_status::downloading) {
    r.boolean("downloading");
    r.integer("dl_rate", st.download_payload_rate);
    r.integer("dl_done", st.total_wanted_done);
    r.integer("dl_total", st.total_wanted);
  }
  const std::uint32_t now = common::tick_count();
  r.integer("dt", static_cast<std::uint32_t>(now - last_status_tick_));
  last_status_tick_ = now;
  return r.text();
}

void ClientImpl::save_resume_data(int flags, const std::u16string& resume_name) {
  std::filesystem::path file;
  if (!resume_name.empty()) {
    boost::system::error_code ec;
    std::optional<std::filesystem::path> resolved =
        common::resolve_inside({}, common::utf16_to_utf8(resume_name), ec);
    if (!resolved) common::throw_error(ec, "save_resume_data");
    // A folder that leads outside the root through a link is refused now, as a bad name is; the
    // write itself resolves the name beneath the root again.
    if (const common::FileHandle root = common::open_root(root_, ec)) {
      if (!common::open_parent_beneath(root.get(), *resolved, ec) &&
          ec.value() == common::win_bad_pathname)
        common::throw_error(ec, "save_resume_data");
    }
    file = std::move(*resolved);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resume_file_ = std::move(file);
  }
  if (torrent_.is_valid())
    torrent_.save_resume_data(lt::resume_data_flags_t(static_cast<std::uint8_t>(flags)));
}

void ClientImpl::pause(bool paused) {
  page_paused_ = paused;
  if (paused)
    session_.pause();
  else
    session_.resume();
}

void ClientImpl::abort() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (aborted_) return;
    // A round trip through libtorrent's thread: answers to earlier requests (a state update,
    // resume data) are queued by then and reach the page too.
    session_.get_settings();
    drain_locked();
    aborted_ = true;
  }
  torrent_ = lt::torrent_handle();
  session_.set_alert_notify(std::function<void()>());
  lt::session_proxy proxy = session_.abort();
}

}  // namespace torrent
