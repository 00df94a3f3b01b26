#include "zun/server_list.hpp"

#include "zun/log.hpp"
#include "zun/text.hpp"

#include "common/utf.hpp"
#include "net/http.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

namespace zun {
namespace {

// Servers form groups by id: ids with the same quotient by kServerGroupSize (10001 and 10002, not
// 20001) are one group, whose characters the permission rule below counts together.
constexpr std::int32_t kServerGroupSize = 10000;

// The bits of a server's permission_mask. The user may enter a server when every bit of its mask
// is in the user's own permission (from the page) or granted by the user's characters:
// kNeedsCharacterHere is granted by at least one character on this server, kNeedsGroupOnlyHere
// when no character of the user lives on another server of the same group (none at all counts).
// Other bits come from the page's permission only.
constexpr std::uint32_t kNeedsCharacterHere = 1;
constexpr std::uint32_t kNeedsGroupOnlyHere = 2;

// Order keys of the default order (ascending): a server keeps its document position (1, 2, ...)
// unless the user has characters there (then minus the count: more characters first); the server
// the user played last gets this key, ahead of every server with fewer than 2^30 characters.
constexpr std::int32_t kLastPlayedOrderKey = -(1 << 30);

// The message's field 1 (the repeated servers) with protobuf's wire type for length-delimited
// data (2): the tag written before each server's size and bytes.
constexpr std::uint32_t kServersTag =
    (static_cast<std::uint32_t>(proto_ServerList::ServerList::kServersFieldNumber) << 3) | 2u;

// Like the socket timeouts of a plain HTTP client: 10 s to connect, 10 s without data; and 30 s
// for the whole answer, so neither the page's start nor the game's list request waits longer.
net::Limits list_limits() {
  net::Limits limits;
  limits.connect = std::chrono::seconds(10);
  limits.stall_time = std::chrono::seconds(10);
  limits.stall_bytes_per_second = 1;
  limits.total = std::chrono::seconds(30);
  limits.max_body = kMaxBodyBytes;
  limits.max_redirects = 5;
  return limits;
}

}  // namespace

int http_get(const std::string& url, std::string& body, const net::Cancel* cancel) {
  body.clear();
  if (url.empty()) return fetch_no_request;
  net::global_init();
  net::Request request;
  request.url = url;
  request.limits = list_limits();
  request.cancel = cancel;
  request.decompress = false;
  request.body_wanted = [](long status) { return status == 200; };  // only a 200 body is kept
  const net::Result result = net::get_body(request, body);
  if (result.error == net::kFileTooBig) {
    body.clear();
    return fetch_body_failed;
  }
  if (result.error != 0 || result.status <= 0) {
    // A response whose body broke off still reports its status; no response at all is 0.
    if (result.status > 0 && result.status != 200) return static_cast<int>(result.status);
    body.clear();
    return fetch_no_request;
  }
  if (result.status != 200) body.clear();
  return static_cast<int>(result.status);
}

void read_char_counts(std::string_view answer, CharCounts& cc) {
  std::size_t bar = answer.find('|');
  cc.last_server_id = bar == std::string_view::npos ? 0 : c_strtol(answer.substr(0, bar), 10);
  cc.counts.clear();
  if (bar == std::string_view::npos) return;
  std::string_view rest = answer.substr(bar + 1);
  while ((bar = rest.find('|')) != std::string_view::npos) {
    const std::string_view piece = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
    if (piece.empty()) break;
    const std::size_t comma = piece.find(',');
    const std::int32_t id =
        comma == std::string_view::npos ? 0 : c_strtol(piece.substr(0, comma), 10);
    const std::int32_t count =
        c_strtol(comma == std::string_view::npos ? piece : piece.substr(comma + 1), 10);
    cc.counts[id] = count;
  }
}

int ServerList::fetch() {
  std::string body;
  const int status = http_get(url, body, cancel_.get());
  if (status != fetch_ok) return status;
  std::vector<ServerEnt> entries;
  const int parsed = parse_server_list(body, entries);
  if (parsed != 0) return parsed;
  servers = std::move(entries);
  fetched_at = clock();
  return fetch_ok;
}

std::string ServerList::build_arbiter(std::int32_t column, bool refresh,
                                      const std::function<std::string()>& ask_char_counts) {
  if (refresh || fetched_at == 0 || clock() - fetched_at > cache_seconds) fetch();

  const std::string answer = ask_char_counts ? ask_char_counts() : std::string();
  if (answer.empty()) {
    log("CharCnt failed");
  } else {
    log("CharCnt [%s]", loggable(answer).c_str());
    read_char_counts(answer, char_counts);
  }
  log("CharCnt passed");

  // The user's characters per group of servers.
  std::map<std::int32_t, std::int64_t> group_sums;
  for (const auto& [server, count] : char_counts.counts)
    group_sums[server / kServerGroupSize] += count;

  for (ServerEnt& e : servers) {
    std::uint32_t flags = user_permission;
    const std::int32_t id = e.info.id();
    const auto group = group_sums.find(id / kServerGroupSize);
    const std::int64_t sum = group == group_sums.end() ? 0 : group->second;
    const std::int32_t count = count_for(id);
    if ((e.permission_mask & kNeedsCharacterHere) && !(flags & kNeedsCharacterHere) && count > 0) {
      flags |= kNeedsCharacterHere;
    }
    if ((e.permission_mask & kNeedsGroupOnlyHere) && !(flags & kNeedsGroupOnlyHere) &&
        sum == count) {
      flags |= kNeedsGroupOnlyHere;
    }
    log("User perm %x %x", flags, e.permission_mask);
    e.info.set_permitted((e.permission_mask & ~flags) == 0 ? 1 : 0);
  }

  for (ServerEnt& e : servers) {
    const std::int32_t count = count_for(e.info.id());
    if (count != 0) e.order_key = static_cast<std::int32_t>(0U - static_cast<std::uint32_t>(count));
    if (e.info.id() == char_counts.last_server_id) e.order_key = kLastPlayedOrderKey;
  }

  sort_state = column == sort_state ? -sort_state : column;
  const bool ascending = sort_state > 0;
  // A stable sort of positions, then one move of each entry into its place.
  std::vector<std::size_t> order(servers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto ordered = [ascending](const auto& a, const auto& b) {
    return ascending ? a < b : b < a;
  };
  const auto by = [&](auto key) {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return ordered(key(servers[a]), key(servers[b]));
    });
  };
  switch (column) {
    case 1:
      by([](const ServerEnt& e) { return e.category_sort; });
      break;
    case 2:
      by([](const ServerEnt& e) -> const std::u16string& { return e.raw_name; });
      break;
    case 3:
      by([](const ServerEnt& e) { return e.crowdness_sort; });
      break;
    case 4:
      by([](const ServerEnt& e) { return e.open_sort; });
      break;
    default:
      std::stable_sort(order.begin(), order.end(), [&](std::size_t ia, std::size_t ib) {
        const ServerEnt& a = servers[ia];
        const ServerEnt& b = servers[ib];
        if (a.order_key != b.order_key) return a.order_key < b.order_key;
        if (a.crowdness_sort != b.crowdness_sort) return a.crowdness_sort < b.crowdness_sort;
        return a.raw_name < b.raw_name;
      });
  }
  std::vector<ServerEnt> sorted;
  sorted.reserve(servers.size());
  for (std::size_t i : order) sorted.push_back(std::move(servers[i]));
  servers = std::move(sorted);

  // The message's bytes are its servers, each written as the repeated field (tag, size, bytes),
  // then its other fields: written here straight from the stored servers instead of from copies
  // of them. Partial: a server without id or sort name leaves those fields out.
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    proto_ServerList::ServerList_ServerInfo named;
    for (const ServerEnt& e : servers) {
      const proto_ServerList::ServerList_ServerInfo* info = &e.info;
      const std::int32_t count = count_for(e.info.id());
      if (count != 0) {
        named = e.info;
        named.mutable_name()->append(utf::to_utf16le(" (" + std::to_string(count) + ")"));
        info = &named;
      }
      coded.WriteTag(kServersTag);
      coded.WriteVarint32(static_cast<std::uint32_t>(info->ByteSizeLong()));
      info->SerializePartialToCodedStream(&coded);
    }
  }
  proto_ServerList::ServerList rest;
  rest.set_last_server_id(char_counts.last_server_id);
  rest.set_sort_column(column);
  rest.AppendPartialToString(&bytes);
  return bytes;
}

}  // namespace zun
