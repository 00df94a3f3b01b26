/*
 * Converts libtorrent alerts into the page's text form: a type name, a message, a category number
 * and a record of the alert's own fields. Record builds that text by appending a quoted key, its
 * value and a comma, with strings passed through quote. alert_record picks the fields for each
 * alert type in one switch and returns the record's text. write_common_status fills the
 * per-torrent status records, and a state_update_alert nests those records as a list.
 */
#include "torrent/record.hpp"

#include "common/error.hpp"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_status.hpp>

#include <cstdio>
#include <locale>
#include <sstream>

// Several alert members keep the page's older numbering (operations, socket kinds, mapping
// types, the HTTP status) only in their deprecated form; they are read on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace lt = libtorrent;

namespace torrent {

// Wraps value in single quotes and escapes backslash, both quote marks and the control characters
// \b, \t, \n, \f and \r with a backslash; every other byte, including other control and non-ASCII
// bytes, is copied unchanged. Example: it's becomes 'it\'s'. The reserve covers only the case with
// no escapes, and escapes make the string grow past it.
std::string quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
  return out;
}

// Looks the state up by index in a fixed table of eight names, so 3 gives downloading and 7 gives
// checking_resume_data; anything below 0 or above 7 returns UNKNOWN instead of reading outside the
// table.
const char* state_name(int state) {
  static const char* const names[] = {"queued_for_checking",
                                      "checking_files",
                                      "downloading_metadata",
                                      "downloading",
                                      "finished",
                                      "seeding",
                                      "allocating",
                                      "checking_resume_data"};
  if (state < 0 || state > 7) return "UNKNOWN";
  return names[state];
}

// Every value writer starts here. The key goes between quotes without passing through quote, so it
// must not contain quote marks or backslashes; the caller then appends the value and a trailing
// comma.
Record& Record::key(std::string_view key) {
  body_ += '\'';
  body_ += key;
  body_ += "':";
  return *this;
}

// Writes only true: callers add the key only when a flag is set, so a missing key stands for
// false.
Record& Record::boolean(std::string_view k) {
  key(k);
  body_ += "true,";
  return *this;
}

// Written in decimal with no quotes; a negative value keeps its minus sign.
Record& Record::integer(std::string_view k, std::int64_t value) {
  key(k);
  body_ += std::to_string(value);
  body_ += ',';
  return *this;
}

Record& Record::real(std::string_view k, double value) {
  std::ostringstream out;
  // The classic locale keeps the decimal point a '.' with no digit grouping, whatever the global
  // locale is; with six significant digits, 0.1234567 is written as 0.123457 and 1e-07 stays in
  // exponent form.
  out.imbue(std::locale::classic());
  out << value;  // default notation, precision 6
  key(k);
  body_ += out.str();
  body_ += ',';
  return *this;
}

Record& Record::string(std::string_view k, std::string_view value) {
  key(k);
  body_ += quote(value);
  body_ += ',';
  return *this;
}

Record& Record::address(std::string_view k, const boost::asio::ip::address& value) {
  std::string text;
  // to_string can throw for an address it cannot format; catching the exception here keeps one bad
  // address from ending the whole record.
  try {
    text = value.to_string();
  } catch (const std::exception&) {
    // an address that has no text form is written as an empty string
  }
  return string(k, text);
}

// Reads exactly 20 bytes from sha1 and writes them as 40 lowercase hex digits, high nibble first,
// so a leading byte 0xAB becomes ab; the pointer must cover 20 readable bytes.
Record& Record::hash(std::string_view k, const void* sha1) {
  static const char digits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(sha1);
  std::string hex;
  hex.reserve(40);
  for (int i = 0; i < 20; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0xf];
  }
  return string(k, hex);
}

Record& Record::state(std::string_view k, int value) {
  return string(k, state_name(value));
}

// Writes two entries, error_cat and then error_code. An errno value is labelled system whichever
// category carries it, so the same OS error reads alike from either disk back end; any other code
// keeps its category's own name.
Record& Record::error(const boost::system::error_code& ec) {
  // The operating system's values are "system" whichever category carries them (the posix disk
  // back end reports errno values as "generic", the mapped one as "system").
  string("error_cat", common::is_errno_error(ec) ? "system" : ec.category().name());
  return integer("error_code", ec.value());
}

// Written unquoted as an array: piece 5, start 16384 and length 16384 give [5,16384,16384].
Record& Record::request(std::string_view k, int piece, int start, int length) {
  key(k);
  body_ += '[' + std::to_string(piece) + ',' + std::to_string(start) + ',' +
           std::to_string(length) + "],";
  return *this;
}

// The value goes in unquoted and unescaped, so it must already be in record syntax; here
// status_list output is its caller.
Record& Record::raw(std::string_view k, std::string_view value) {
  key(k);
  body_ += value;
  body_ += ',';
  return *this;
}

// Flags and error_text are written only when set; state and progress are written for every status,
// with progress as a fraction from 0 to 1 through real.
void write_common_status(Record& r, const lt::torrent_status& st) {
  if (st.is_finished) r.boolean("finished");
  if (st.flags & lt::torrent_flags::paused) r.boolean("paused");
  if (!st.error.empty()) r.string("error_text", st.error);
  if (st.need_save_resume) r.boolean("need_save_resume");
  if (st.flags & lt::torrent_flags::upload_mode) r.boolean("upload_mode");
  r.state("state", static_cast<int>(st.state));
  r.real("progress", st.progress);
}

namespace {

// Prefers the v1 hash and falls back to get_best otherwise. The hash is copied into a thread_local
// so that the returned pointer is still valid after return. It holds only until the next call on
// the same thread, which is enough because Record::hash copies the bytes at once.
const void* best_v1(const lt::info_hash_t& ih) {
  static thread_local lt::sha1_hash best;
  best = ih.has_v1() ? ih.v1 : ih.get_best();
  return best.data();
}

// The page numbers socket kinds from 1 (TCP); libtorrent 2.0 counts from 0.
int socket_kind(lt::socket_type_t t) {
  // For example, libtorrent's 0 (TCP) is written as 1.
  return static_cast<int>(t) + 1;
}

// Shared by the four alert types that carry the same endpoint, block_index and piece_index
// members; the template takes each concrete type, so no common base is needed.
template <class A>
void peer_block(Record& r, const A& a) {
  r.address("ip", a.endpoint.address());
  r.integer("block_index", a.block_index);
  r.integer("piece_index", static_cast<int>(a.piece_index));
}

// Builds a bracketed list of status records. A comma follows every element, the last one included,
// and an empty vector gives [].
std::string status_list(const std::vector<lt::torrent_status>& list) {
  std::string out = "[";
  for (const auto& st : list) {
    Record element;
    write_common_status(element, st);
    out += element.text();
    out += ',';
  }
  out += ']';
  return out;
}

}  // namespace

// what() is the short name, so state_changed becomes state_changed_alert.
std::string alert_type_name(const lt::alert& alert) {
  return std::string(alert.what()) + "_alert";
}

// For a url_seed_alert with no error code but a non-empty error message, the text is built here
// from the torrent name, the server URL and the error text. Every other case, including url seed
// alerts that carry an error code, uses libtorrent's own message.
std::string alert_message(const lt::alert& alert) {
  if (const auto* p = lt::alert_cast<lt::url_seed_alert>(&alert)) {
    if (!p->error && *p->error_message() != '\0')
      return p->torrent_name() + std::string(" url seed (") + p->server_url() +
             ") failed: " + p->error_message();
  }
  return alert.message();
}

// Keeps only the low 13 category bits and drops any higher bit libtorrent sets, so a category of
// 0x2001 yields 1.
int alert_category(const lt::alert& alert) {
  return static_cast<int>(static_cast<std::uint32_t>(alert.category()) & 0x1FFFu);
}

// Each case casts to the concrete alert class picked by type(), which is what makes the
// static_cast valid. The chained calls add entries in the order written, so the field order
// differs per type. Types without a case fall to default and give the text of an empty Record.
std::string alert_record(const lt::alert& alert) {
  Record r;
  const lt::alert* a = &alert;
  switch (alert.type()) {
    case lt::torrent_removed_alert::alert_type:
      r.hash("info_hash", best_v1(static_cast<const lt::torrent_removed_alert*>(a)->info_hashes));
      break;
    case lt::read_piece_alert::alert_type: {
      const auto* p = static_cast<const lt::read_piece_alert*>(a);
      r.error(p->error).integer("piece", static_cast<int>(p->piece)).integer("size", p->size);
      break;
    }
    case lt::file_completed_alert::alert_type:
      r.integer("index", static_cast<int>(static_cast<const lt::file_completed_alert*>(a)->index));
      break;
    case lt::file_renamed_alert::alert_type: {
      const auto* p = static_cast<const lt::file_renamed_alert*>(a);
      r.string("name", p->new_name()).integer("index", static_cast<int>(p->index));
      break;
    }
    case lt::file_rename_failed_alert::alert_type: {
      const auto* p = static_cast<const lt::file_rename_failed_alert*>(a);
      r.integer("index", static_cast<int>(p->index)).error(p->error);
      break;
    }
    case lt::performance_alert::alert_type:
      r.integer("warning_code",
                static_cast<int>(static_cast<const lt::performance_alert*>(a)->warning_code));
      break;
    case lt::state_changed_alert::alert_type: {
      const auto* p = static_cast<const lt::state_changed_alert*>(a);
      r.state("state", static_cast<int>(p->state))
          .state("prev_state", static_cast<int>(p->prev_state));
      break;
    }
    case lt::tracker_error_alert::alert_type: {
      const auto* p = static_cast<const lt::tracker_error_alert*>(a);
      r.string("url", p->tracker_url())
          .integer("times_in_row", p->times_in_row)
          .integer("status_code", p->status_code)
          .error(p->error)
          .string("msg", p->failure_reason());
      break;
    }
    case lt::tracker_warning_alert::alert_type: {
      const auto* p = static_cast<const lt::tracker_warning_alert*>(a);
      r.string("url", p->tracker_url()).string("msg", p->warning_message());
      break;
    }
    case lt::scrape_reply_alert::alert_type: {
      const auto* p = static_cast<const lt::scrape_reply_alert*>(a);
      r.string("url", p->tracker_url())
          .integer("incomplete", p->incomplete)
          .integer("complete", p->complete);
      break;
    }
    case lt::scrape_failed_alert::alert_type: {
      const auto* p = static_cast<const lt::scrape_failed_alert*>(a);
      r.string("url", p->tracker_url()).string("msg", p->error_message());
      break;
    }
    case lt::tracker_reply_alert::alert_type: {
      const auto* p = static_cast<const lt::tracker_reply_alert*>(a);
      r.string("url", p->tracker_url()).integer("num_peers", p->num_peers);
      break;
    }
    case lt::dht_reply_alert::alert_type: {
      const auto* p = static_cast<const lt::dht_reply_alert*>(a);
      r.string("url", p->tracker_url()).integer("num_peers", p->num_peers);
      break;
    }
    case lt::tracker_announce_alert::alert_type: {
      const auto* p = static_cast<const lt::tracker_announce_alert*>(a);
      r.string("url", p->tracker_url()).integer("event", static_cast<int>(p->event));
      break;
    }
    case lt::hash_failed_alert::alert_type:
      r.integer("piece_index",
                static_cast<int>(static_cast<const lt::hash_failed_alert*>(a)->piece_index));
      break;
    case lt::peer_ban_alert::alert_type:
    case lt::peer_unsnubbed_alert::alert_type:
    case lt::lsd_peer_alert::alert_type:
      // These three types are read through their shared peer_alert base, since only the endpoint
      // address is written.
      r.address("ip", static_cast<const lt::peer_alert*>(a)->endpoint.address());
      break;
    case lt::peer_error_alert::alert_type: {
      const auto* p = static_cast<const lt::peer_error_alert*>(a);
      r.address("ip", p->endpoint.address()).error(p->error);
      break;
    }
    case lt::peer_connect_alert::alert_type: {
      const auto* p = static_cast<const lt::peer_connect_alert*>(a);
      r.address("ip", p->endpoint.address()).integer("socket_type", socket_kind(p->socket_type));
      break;
    }
    case lt::peer_disconnected_alert::alert_type: {
      const auto* p = static_cast<const lt::peer_disconnected_alert*>(a);
      r.address("ip", p->endpoint.address()).error(p->error);
      break;
    }
    case lt::invalid_request_alert::alert_type: {
      const auto* p = static_cast<const lt::invalid_request_alert*>(a);
      r.address("ip", p->endpoint.address())
          .request("request", static_cast<int>(p->request.piece), p->request.start,
                   p->request.length);
      break;
    }
    case lt::piece_finished_alert::alert_type:
      r.integer("piece_index",
                static_cast<int>(static_cast<const lt::piece_finished_alert*>(a)->piece_index));
      break;
    case lt::request_dropped_alert::alert_type:
      peer_block(r, *static_cast<const lt::request_dropped_alert*>(a));
      break;
    case lt::block_timeout_alert::alert_type:
      peer_block(r, *static_cast<const lt::block_timeout_alert*>(a));
      break;
    case lt::block_finished_alert::alert_type:
      peer_block(r, *static_cast<const lt::block_finished_alert*>(a));
      break;
    case lt::block_downloading_alert::alert_type: {
      const auto* p = static_cast<const lt::block_downloading_alert*>(a);
      // peer_speedmsg can be null; an empty string is written then, so no view is built from a
      // null pointer.
      r.address("ip", p->endpoint.address())
          .string("peer_speedmsg", p->peer_speedmsg ? p->peer_speedmsg : "")
          .integer("block_index", p->block_index)
          .integer("piece_index", static_cast<int>(p->piece_index));
      break;
    }
    case lt::unwanted_block_alert::alert_type:
      peer_block(r, *static_cast<const lt::unwanted_block_alert*>(a));
      break;
    case lt::storage_moved_alert::alert_type:
      r.string("path", static_cast<const lt::storage_moved_alert*>(a)->storage_path());
      break;
    case lt::storage_moved_failed_alert::alert_type:
      r.error(static_cast<const lt::storage_moved_failed_alert*>(a)->error);
      break;
    case lt::torrent_deleted_alert::alert_type:
      r.hash("info_hash", best_v1(static_cast<const lt::torrent_deleted_alert*>(a)->info_hashes));
      break;
    case lt::torrent_delete_failed_alert::alert_type: {
      const auto* p = static_cast<const lt::torrent_delete_failed_alert*>(a);
      r.error(p->error).hash("info_hash", best_v1(p->info_hashes));
      break;
    }
    case lt::save_resume_data_failed_alert::alert_type:
      r.error(static_cast<const lt::save_resume_data_failed_alert*>(a)->error);
      break;
    case lt::url_seed_alert::alert_type: {
      const auto* p = static_cast<const lt::url_seed_alert*>(a);
      r.string("url", p->server_url()).string("msg", p->error_message());
      break;
    }
    case lt::file_error_alert::alert_type: {
      const auto* p = static_cast<const lt::file_error_alert*>(a);
      r.string("file", p->filename()).error(p->error);
      break;
    }
    case lt::metadata_failed_alert::alert_type:
      r.error(static_cast<const lt::metadata_failed_alert*>(a)->error);
      break;
    case lt::udp_error_alert::alert_type: {
      const auto* p = static_cast<const lt::udp_error_alert*>(a);
      r.address("endpoint", p->endpoint.address()).error(p->error);
      break;
    }
    case lt::external_ip_alert::alert_type:
      r.address("external_address", static_cast<const lt::external_ip_alert*>(a)->external_address);
      break;
    case lt::listen_failed_alert::alert_type: {
      const auto* p = static_cast<const lt::listen_failed_alert*>(a);
      r.address("endpoint", p->address)
          .error(p->error)
          .integer("operation", p->operation)
          .integer("sock_type", static_cast<int>(p->sock_type));
      break;
    }
    case lt::listen_succeeded_alert::alert_type: {
      const auto* p = static_cast<const lt::listen_succeeded_alert*>(a);
      r.address("endpoint", p->address).integer("sock_type", static_cast<int>(p->sock_type));
      break;
    }
    case lt::portmap_error_alert::alert_type: {
      const auto* p = static_cast<const lt::portmap_error_alert*>(a);
      r.integer("mapping", static_cast<int>(p->mapping))
          .integer("map_type", p->map_type)
          .error(p->error);
      break;
    }
    case lt::portmap_alert::alert_type: {
      const auto* p = static_cast<const lt::portmap_alert*>(a);
      r.integer("mapping", static_cast<int>(p->mapping))
          .integer("external_port", p->external_port)
          .integer("map_type", p->map_type);
      break;
    }
    case lt::portmap_log_alert::alert_type: {
      const auto* p = static_cast<const lt::portmap_log_alert*>(a);
      r.integer("map_type", p->map_type).string("msg", p->log_message());
      break;
    }
    case lt::fastresume_rejected_alert::alert_type:
      r.error(static_cast<const lt::fastresume_rejected_alert*>(a)->error);
      break;
    case lt::peer_blocked_alert::alert_type: {
      const auto* p = static_cast<const lt::peer_blocked_alert*>(a);
      r.address("ip", p->endpoint.address()).integer("reason", p->reason);
      break;
    }
    case lt::dht_announce_alert::alert_type: {
      const auto* p = static_cast<const lt::dht_announce_alert*>(a);
      // Here the info hash is a plain sha1 member, so its bytes go to hash directly, without
      // best_v1.
      r.address("ip", p->ip).integer("port", p->port).hash("info_hash", p->info_hash.data());
      break;
    }
    case lt::dht_get_peers_alert::alert_type:
      r.hash("info_hash", static_cast<const lt::dht_get_peers_alert*>(a)->info_hash.data());
      break;
    case lt::stats_alert::alert_type: {
      const auto* p = static_cast<const lt::stats_alert*>(a);
      static const char* const keys[] = {"ul_payload", "ul_proto", "dl_payload", "dl_proto",
                                         "ul_ip",      "ul_dht",   "ul_tr",      "dl_ip",
                                         "dl_dht",     "dl_tr"};
      // Entry i of transferred is written under keys[i]; the loop writes exactly ten entries, and
      // interval follows them.
      for (int i = 0; i < 10; ++i) r.integer(keys[i], p->transferred[static_cast<std::size_t>(i)]);
      r.integer("interval", p->interval);
      break;
    }
    case lt::anonymous_mode_alert::alert_type: {
      const auto* p = static_cast<const lt::anonymous_mode_alert*>(a);
      r.integer("kind", p->kind).string("str", p->str);
      break;
    }
    case lt::trackerid_alert::alert_type: {
      const auto* p = static_cast<const lt::trackerid_alert*>(a);
      r.string("url", p->tracker_url()).string("trackerid", p->tracker_id());
      break;
    }
    case lt::torrent_error_alert::alert_type:
      r.error(static_cast<const lt::torrent_error_alert*>(a)->error);
      break;
    case lt::torrent_need_cert_alert::alert_type:
      r.error(static_cast<const lt::torrent_need_cert_alert*>(a)->error);
      break;
    case lt::incoming_connection_alert::alert_type: {
      const auto* p = static_cast<const lt::incoming_connection_alert*>(a);
      r.integer("socket_type", socket_kind(p->socket_type)).address("ip", p->endpoint.address());
      break;
    }
    case lt::add_torrent_alert::alert_type:
      r.error(static_cast<const lt::add_torrent_alert*>(a)->error);
      break;
    case lt::state_update_alert::alert_type:
      // The list is nested with raw, so its records are not quoted again as one string.
      r.raw("status", status_list(static_cast<const lt::state_update_alert*>(a)->status));
      break;
    case lt::dht_error_alert::alert_type: {
      const auto* p = static_cast<const lt::dht_error_alert*>(a);
      r.error(p->error).integer("operation", static_cast<int>(p->operation));
      break;
    }
    case lt::i2p_alert::alert_type:
      r.error(static_cast<const lt::i2p_alert*>(a)->error);
      break;
    default:
      break;  // torrent_added, peer_snubbed, finished, paused, ...: no entries
  }
  return r.text();
}

}  // namespace torrent
