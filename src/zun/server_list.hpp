// The server list: fetched as XML over HTTP(S) from the URL the page gives, read and checked by
// zun/server_list_document.hpp, kept for 60 seconds and turned, whenever the game asks, into a
// ServerList message tailored to the user (character counts, permissions, the order the game
// asked for).
//
// Everything here runs on the bridge thread.
#pragma once

#include "net/http.hpp"
#include "zun/server_list_document.hpp"

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zun {

// GET of `url` (http and https only, redirects within those; 10 s to connect, 10 s without
// data, 30 s in all). Returns the HTTP status with the body in `body` (a status other than 200
// ends the transfer once its headers are read, without a body), 0 when no request or response
// was possible (also when cancelled), or 1 when the body exceeds kMaxBodyBytes.
int http_get(const std::string& url, std::string& body, const net::Cancel* cancel = nullptr);

// The user's character counts as the page reports them:
// "<last server id>|<id>,<count>|<id>,<count>|...".
struct CharCounts {
  std::int32_t last_server_id = 0;
  std::map<std::int32_t, std::int32_t> counts;
};
// Reads a non-empty answer into `cc` (counts are replaced).
void read_char_counts(std::string_view answer, CharCounts& cc);

class ServerList {
 public:
  // Fetches and parses the list from `url`, returning a FetchResult or another HTTP status.
  // A failure leaves the stored list unchanged.
  int fetch();

  // The arbiter build: refreshes the list when asked to or when it is older than
  // cache_seconds, asks the page for character counts (`ask_char_counts` returns the answer),
  // sets permissions and order keys, sorts by `column` and returns the serialized message.
  std::string build_arbiter(std::int32_t column, bool refresh,
                            const std::function<std::string()>& ask_char_counts);

  std::vector<ServerEnt> servers;
  CharCounts char_counts;
  std::int32_t sort_state = 0;
  std::int64_t cache_seconds = 60;
  std::int64_t fetched_at = 0;
  std::uint32_t user_permission = 0;
  std::string url;  // UTF-8
  // Seconds of the system clock; replaceable for tests.
  std::function<std::int64_t()> clock = [] {
    return static_cast<std::int64_t>(std::time(nullptr));
  };

  // Ends a fetch in progress at once and makes every later one give 0 (no request possible).
  // Any thread; for the library's shutdown, before it waits for the bridge thread.
  void cancel_transfers() { cancel_->cancel(); }

 private:
  std::shared_ptr<net::Cancel> cancel_ = std::make_shared<net::Cancel>();

  std::int32_t count_for(std::int32_t id) const {
    const auto it = char_counts.counts.find(id);
    return it == char_counts.counts.end() ? 0 : it->second;
  }
};

}  // namespace zun
