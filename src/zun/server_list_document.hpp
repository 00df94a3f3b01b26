// The server-list document: the XML the page's URL serves, read into servers and checked. A
// document either gives a usable list or nothing; what made it unusable goes to the log.
//
// Runs on the bridge thread; nothing here keeps state between calls.
#pragma once

#include "zun/SvrList.pb.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zun {

// Result codes of a fetch.
enum FetchResult : int {
  fetch_no_request = 0,     // empty or unusable URL, no connection, no response
  fetch_body_failed = 1,    // the body could not be taken into memory (over 16 MiB)
  fetch_reader_failed = 2,  // the XML reader failed
  fetch_unusable = 3,       // the document was read but the list is unusable
  fetch_ok = 200,
};

// Largest server-list body taken into memory.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;
// Most servers a list may hold, and the longest text (element text or attribute value, in UTF-8
// bytes) it may carry; a document beyond either is unusable. They keep what a parsed list costs
// near the size of its document whatever the document holds.
inline constexpr std::size_t kMaxServers = 20000;
inline constexpr std::size_t kMaxTextBytes = 64u << 10;

// One server: the message part sent to the game, plus the bridge's own sort and permission data.
struct ServerEnt {
  ServerEnt();

  proto_ServerList::ServerList_ServerInfo info;
  std::u16string raw_name;  // the sort text, as UTF-16 code units
  std::string name;         // display name (UTF-8), for log lines
  std::int32_t category_sort = 0;
  std::int32_t crowdness_sort = 0;
  std::int32_t open_sort = 0;
  std::uint32_t permission_mask = 0;
  bool mask_given = false;
  std::int32_t order_key = 0;
};

// Parses a server-list document into `out` (replaced only on success). Returns 0, or 1, 2 or 3
// as FetchResult tells; logs every finding. Never throws.
int parse_server_list(std::string_view body, std::vector<ServerEnt>& out);

}  // namespace zun
