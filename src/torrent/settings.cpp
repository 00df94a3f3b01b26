/*
 * Turns the page's named session options into libtorrent settings_pack entries and supplies two
 * sets of starting values. A name-sorted table of accepted names, each with its page type, drives
 * put_session_option. The name is binary-searched in that table, then looked up in libtorrent, and
 * the double is converted by the page type before being stored by libtorrent's own type. The two
 * default functions only write fixed values. The page's options are meant to go over them, so they
 * have to be put into the pack first.
 */
#include "torrent/settings.hpp"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace lt = libtorrent;

namespace torrent {
namespace {

// The page's type of an option. It can differ from libtorrent's storage type, which is why
// put_session_option derives both an int and a bool from every value.
enum class Kind { integer, boolean, real };

// One accepted page name. Entries of kOptions must stay in strcmp order, or the binary search in
// put_session_option misses names.
struct Option {
  const char* name;
  Kind kind;
};

// Sorted by name (strcmp order).
const Option kOptions[] = {
    {"active_dht_limit", Kind::integer},
    {"active_downloads", Kind::integer},
    {"active_limit", Kind::integer},
    {"active_lsd_limit", Kind::integer},
    {"active_seeds", Kind::integer},
    {"active_tracker_limit", Kind::integer},
    {"alert_queue_size", Kind::integer},
    {"allow_multiple_connections_per_ip", Kind::boolean},
    {"allow_reordered_disk_operations", Kind::boolean},
    {"allowed_fast_set_size", Kind::integer},
    {"always_send_user_agent", Kind::boolean},
    {"announce_double_nat", Kind::boolean},
    {"announce_to_all_tiers", Kind::boolean},
    {"announce_to_all_trackers", Kind::boolean},
    {"apply_ip_filter_to_trackers", Kind::boolean},
    {"auto_manage_interval", Kind::integer},
    {"auto_manage_prefer_seeds", Kind::boolean},
    {"auto_manage_startup", Kind::integer},
    {"auto_scrape_interval", Kind::integer},
    {"auto_scrape_min_interval", Kind::integer},
    {"ban_web_seeds", Kind::boolean},
    {"broadcast_lsd", Kind::boolean},
    {"cache_buffer_chunk_size", Kind::integer},
    {"cache_expiry", Kind::integer},
    {"cache_size", Kind::integer},
    {"choking_algorithm", Kind::integer},
    {"close_redundant_connections", Kind::boolean},
    {"coalesce_reads", Kind::boolean},
    {"coalesce_writes", Kind::boolean},
    {"connection_speed", Kind::integer},
    {"connections_limit", Kind::integer},
    {"connections_slack", Kind::integer},
    {"decrease_est_reciprocation_rate", Kind::integer},
    {"default_cache_min_age", Kind::integer},
    {"default_est_reciprocation_rate", Kind::integer},
    {"dht_announce_interval", Kind::integer},
    {"dht_upload_rate_limit", Kind::integer},
    {"disable_hash_checks", Kind::boolean},
    {"disk_cache_algorithm", Kind::integer},
    {"disk_io_read_mode", Kind::integer},
    {"disk_io_write_mode", Kind::integer},
    {"dont_count_slow_torrents", Kind::boolean},
    {"download_rate_limit", Kind::integer},
    {"drop_skipped_requests", Kind::boolean},
    {"enable_incoming_tcp", Kind::boolean},
    {"enable_incoming_utp", Kind::boolean},
    {"enable_outgoing_tcp", Kind::boolean},
    {"enable_outgoing_utp", Kind::boolean},
    {"explicit_cache_interval", Kind::integer},
    {"explicit_read_cache", Kind::boolean},
    {"file_checks_delay_per_block", Kind::integer},
    {"file_pool_size", Kind::integer},
    {"force_proxy", Kind::boolean},
    {"free_torrent_hashes", Kind::boolean},
    {"guided_read_cache", Kind::boolean},
    {"half_open_limit", Kind::integer},
    {"handshake_timeout", Kind::integer},
    {"ignore_limits_on_local_network", Kind::boolean},
    {"ignore_resume_timestamps", Kind::boolean},
    {"inactive_down_rate", Kind::integer},
    {"inactive_up_rate", Kind::integer},
    {"inactivity_timeout", Kind::integer},
    {"incoming_starts_queued_torrents", Kind::boolean},
    {"increase_est_reciprocation_rate", Kind::integer},
    {"initial_picker_threshold", Kind::integer},
    {"lazy_bitfields", Kind::boolean},
    {"listen_queue_size", Kind::integer},
    {"local_download_rate_limit", Kind::integer},
    {"local_service_announce_interval", Kind::integer},
    {"local_upload_rate_limit", Kind::integer},
    {"lock_disk_cache", Kind::boolean},
    {"lock_files", Kind::boolean},
    {"low_prio_disk", Kind::boolean},
    {"max_allowed_in_request_queue", Kind::integer},
    {"max_failcount", Kind::integer},
    {"max_http_recv_buffer_size", Kind::integer},
    {"max_metadata_size", Kind::integer},
    {"max_out_request_queue", Kind::integer},
    {"max_paused_peerlist_size", Kind::integer},
    {"max_peerlist_size", Kind::integer},
    {"max_pex_peers", Kind::integer},
    {"max_queued_disk_bytes", Kind::integer},
    {"max_queued_disk_bytes_low_watermark", Kind::integer},
    {"max_rejects", Kind::integer},
    {"max_sparse_regions", Kind::integer},
    {"max_suggest_pieces", Kind::integer},
    {"min_announce_interval", Kind::integer},
    {"min_reconnect_time", Kind::integer},
    {"mixed_mode_algorithm", Kind::integer},
    {"no_connect_privileged_ports", Kind::boolean},
    {"no_recheck_incomplete_resume", Kind::boolean},
    {"num_optimistic_unchoke_slots", Kind::integer},
    {"num_want", Kind::integer},
    {"optimistic_disk_retry", Kind::integer},
    {"optimistic_unchoke_interval", Kind::integer},
    {"optimize_hashing_for_speed", Kind::boolean},
    {"peer_connect_timeout", Kind::integer},
    {"peer_timeout", Kind::integer},
    {"peer_turnover", Kind::real},
    {"peer_turnover_cutoff", Kind::real},
    {"peer_turnover_interval", Kind::integer},
    {"piece_timeout", Kind::integer},
    {"prefer_udp_trackers", Kind::boolean},
    {"prioritize_partial_pieces", Kind::boolean},
    {"rate_limit_ip_overhead", Kind::boolean},
    {"rate_limit_utp", Kind::boolean},
    {"read_cache_line_size", Kind::integer},
    {"read_job_every", Kind::integer},
    {"recv_socket_buffer_size", Kind::integer},
    {"report_redundant_bytes", Kind::boolean},
    {"report_true_downloaded", Kind::boolean},
    {"report_web_seed_downloads", Kind::boolean},
    {"request_queue_time", Kind::integer},
    {"request_timeout", Kind::integer},
    {"seed_choking_algorithm", Kind::integer},
    {"seed_time_limit", Kind::integer},
    {"seed_time_ratio_limit", Kind::real},
    {"seeding_outgoing_connections", Kind::boolean},
    {"seeding_piece_quota", Kind::integer},
    {"send_buffer_low_watermark", Kind::integer},
    {"send_buffer_watermark", Kind::integer},
    {"send_buffer_watermark_factor", Kind::integer},
    {"send_redundant_have", Kind::boolean},
    {"send_socket_buffer_size", Kind::integer},
    {"share_mode_target", Kind::integer},
    {"share_ratio_limit", Kind::real},
    {"smooth_connects", Kind::boolean},
    {"ssl_listen", Kind::integer},
    {"stop_tracker_timeout", Kind::integer},
    {"strict_end_game_mode", Kind::boolean},
    {"strict_super_seeding", Kind::boolean},
    {"suggest_mode", Kind::integer},
    {"support_merkle_torrents", Kind::boolean},
    {"support_share_mode", Kind::boolean},
    {"tick_interval", Kind::integer},
    {"torrent_connect_boost", Kind::integer},
    {"tracker_backoff", Kind::integer},
    {"tracker_completion_timeout", Kind::integer},
    {"tracker_maximum_response_length", Kind::integer},
    {"tracker_receive_timeout", Kind::integer},
    {"udp_tracker_token_expiry", Kind::integer},
    {"unchoke_interval", Kind::integer},
    {"unchoke_slots_limit", Kind::integer},
    {"upload_rate_limit", Kind::integer},
    {"upnp_ignore_nonrouters", Kind::boolean},
    {"urlseed_pipeline_size", Kind::integer},
    {"urlseed_timeout", Kind::integer},
    {"urlseed_wait_retry", Kind::integer},
    {"use_dht_as_fallback", Kind::boolean},
    {"use_disk_cache_pool", Kind::boolean},
    {"use_disk_read_ahead", Kind::boolean},
    {"use_parole_mode", Kind::boolean},
    {"use_read_cache", Kind::boolean},
    {"utp_connect_timeout", Kind::integer},
    {"utp_dynamic_sock_buf", Kind::boolean},
    {"utp_fin_resends", Kind::integer},
    {"utp_gain_factor", Kind::integer},
    {"utp_loss_multiplier", Kind::integer},
    {"utp_min_timeout", Kind::integer},
    {"utp_num_resends", Kind::integer},
    {"utp_syn_resends", Kind::integer},
    {"utp_target_delay", Kind::integer},
    {"volatile_read_cache", Kind::boolean},
    {"whole_pieces_threshold", Kind::integer},
    {"write_cache_line_size", Kind::integer},
};

// Saturating conversion to int. NaN gives 0, 3.9 gives 3, -3.9 gives -3, and 1e12 gives INT_MAX.
// The range checks come before the cast because casting an out-of-range double to int is undefined
// behaviour.
int to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);  // toward zero
}

}  // namespace

// Writes fixed values only, so any later set_int for the same setting replaces them.
void put_throughput_defaults(lt::settings_pack& pack) {
  using sp = lt::settings_pack;
  // libtorrent's 1 MiB of queued writes stalls the download on every slow flush.
  pack.set_int(sp::max_queued_disk_bytes, 8 << 20);
  // Without these the kernel's default buffers cap one loopback or LAN peer well below the
  // disk's speed.
  pack.set_int(sp::send_socket_buffer_size, 4 << 20);
  // Sized the same as the send buffer: 4 << 20 is 4 MiB in each direction.
  pack.set_int(sp::recv_socket_buffer_size, 4 << 20);
  // Enough outstanding block requests to keep a fast peer busy (500 by default).
  pack.set_int(sp::max_out_request_queue, 1500);
  // Four disk I/O threads and two hashing threads, against libtorrent's own counts.
  pack.set_int(sp::aio_threads, 4);
  pack.set_int(sp::hashing_threads, 2);
}

// Every value here can be replaced by a page option put afterwards, such as urlseed_timeout or
// urlseed_pipeline_size.
void put_web_seed_defaults(lt::settings_pack& pack) {
  using sp = lt::settings_pack;
  // A mirror that sends nothing for this long is dropped (and tried again after
  // urlseed_wait_retry); one that drips stays connected but is snubbed after request_timeout,
  // and its blocks are asked of the other sources.
  pack.set_int(sp::urlseed_timeout, 20);
  // How long a dropped mirror waits before it is tried again.
  pack.set_int(sp::urlseed_wait_retry, 30);
  // One request asks for at most 4 MiB (libtorrent: 16 MiB): a slow mirror holds less of the
  // torrent, and an answer is read only as far as the range it was asked for (an answer whose
  // range differs is dropped after its headers).
  pack.set_int(sp::urlseed_max_request_bytes, 4 << 20);
  // Up to five requests are outstanding on one web seed connection. With the 4 MiB cap above, that
  // is at most 20 MiB asked for at once.
  pack.set_int(sp::urlseed_pipeline_size, 5);
  // Caps the web seed connections, so a long url-list does not open every mirror at once.
  pack.set_int(sp::max_web_seed_connections, 3);
}

// Counts the table entries, including names this libtorrent no longer has, which
// put_session_option accepts without effect.
int session_option_count() {
  return static_cast<int>(std::size(kOptions));
}

// Validates the name against the page's table before anything is put into pack. The table's
// conversion result is then stored under libtorrent's own type for that name.
bool put_session_option(lt::settings_pack& pack, const std::string& name, double value) {
  const auto* end = std::end(kOptions);
  // The comparator orders a table entry against the searched name with strcmp, matching the
  // table's sort order.
  const auto* it = std::lower_bound(
      std::begin(kOptions), end, name,
      [](const Option& o, const std::string& n) { return std::strcmp(o.name, n.c_str()) < 0; });
  // lower_bound returns the first entry not less than name, so an exact match is still checked.
  // For "cache_siz" it lands on "cache_size", which differs, and the call throws.
  if (it == end || name != it->name) throw std::invalid_argument("name");

  // A negative index means this libtorrent has no such setting. Such a name is accepted, and
  // nothing is put.
  const int index = lt::setting_by_name(name);
  if (index < 0) return false;  // a feature this libtorrent dropped

  bool as_bool = false;
  int as_int = 0;
  // Each case fills both forms. For an integer option, 2.7 gives 2 and true, while 0.4 gives 0 and
  // false. For a boolean option, 0.4 gives true and 1.
  switch (it->kind) {
    case Kind::integer:
      as_int = to_int(value);
      as_bool = as_int != 0;
      break;
    case Kind::boolean:
      as_bool = value != 0;
      as_int = as_bool ? 1 : 0;
      break;
    // The clamp keeps value * 100 within int, since 2e7 * 100 = 2e9 is below INT_MAX. It also
    // keeps the value within float range.
    case Kind::real: {
      // single precision first, as the page's value always was; 0.04 becomes 4
      const float f =
          static_cast<float>(std::isnan(value) ? 0.0 : std::clamp(value, -2.0e7, 2.0e7));
      // Rounding, not truncation, recovers the intended percentage. As a float, 0.04 is about
      // 0.03999999911, times 100 is about 3.999999911, and lround gives 4.
      as_int = static_cast<int>(std::lround(static_cast<double>(f) * 100.0));
      as_bool = as_int != 0;
      break;
    }
  }
  // type_mask extracts libtorrent's storage type from the index. A setting stored as a string
  // falls to the default branch and returns false without changing pack.
  switch (index & lt::settings_pack::type_mask) {
    case lt::settings_pack::bool_type_base:
      // A real-typed page option stored as a bool becomes true whenever its hundredfold rounded
      // value is non-zero, so 0.004 gives false.
      pack.set_bool(index, as_bool);
      return true;
    case lt::settings_pack::int_type_base:
      pack.set_int(index, as_int);
      return true;
    default:
      return false;
  }
}

}  // namespace torrent
