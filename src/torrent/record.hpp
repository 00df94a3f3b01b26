// The script-object record text handed to the page for the torrent status and for every alert:
// "{" then entries of the form 'key':value, each followed by a comma (the last one too), then
// "}". Strings are single-quoted with backslash escapes, so a record is a valid script
// expression whatever bytes a peer or tracker sent.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace libtorrent {
struct alert;
struct torrent_status;
}  // namespace libtorrent

namespace torrent {

// Builds one record. Keys are written as given (callers pass plain identifiers).
class Record {
 public:
  Record& boolean(std::string_view key);  // 'key':true,
  Record& integer(std::string_view key, std::int64_t value);
  Record& real(std::string_view key, double value);  // six significant digits
  Record& string(std::string_view key, std::string_view value);
  Record& address(std::string_view key, const boost::asio::ip::address& value);
  Record& hash(std::string_view key, const void* sha1);  // 20 bytes → 40 lower-case hex digits
  Record& state(std::string_view key, int state);
  // Two entries: 'error_cat':'<category name>','error_code':<value>,
  Record& error(const boost::system::error_code& ec);
  Record& request(std::string_view key, int piece, int start, int length);
  // An entry whose value is already script text (a nested record or list).
  Record& raw(std::string_view key, std::string_view value);

  // The finished text "{...}".
  std::string text() const { return "{" + body_ + "}"; }
  // Only the entries, without the braces.
  const std::string& body() const { return body_; }

 private:
  Record& key(std::string_view key);
  std::string body_;
};

// value in single quotes: backspace, tab, newline, form feed, carriage return, both quotes and
// the backslash escaped with a backslash, every other byte unchanged.
std::string quote(std::string_view value);

// "downloading" for 3 and so on; "UNKNOWN" outside 0-7.
const char* state_name(int state);

// The status entries shared by the status record and each element of a state update alert.
void write_common_status(Record& record, const libtorrent::torrent_status& status);

// The alert's record text ("{}" for types without entries). A save resume data alert gives
// "{}" here; writing its resume file is the client's business.
std::string alert_record(const libtorrent::alert& alert);

// The alert's type name as the page knows it ("torrent_finished_alert").
std::string alert_type_name(const libtorrent::alert& alert);

// libtorrent's message text, except where it hides the failure: a web seed's HTTP refusal
// ("404 Not Found") is the url_seed_alert's server message, not its error code, and
// libtorrent's own text would end in "failed: Success".
std::string alert_message(const libtorrent::alert& alert);

// The alert's category bits, limited to the bits the page knows (0x1 error ... 0x1000).
int alert_category(const libtorrent::alert& alert);

}  // namespace torrent
