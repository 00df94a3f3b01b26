/*
 * Downloads a URL into memory with fixed connect, stall and total time limits, a body cap and at
 * most ten redirects, and turns both transport failures and HTTP statuses of 400 and up into a
 * "net" error code. UrlFetch runs the same call on its own thread and joins that thread when it is
 * destroyed.
 */
#include "torrent/fetch.hpp"

#include "common/error.hpp"

#include <chrono>

namespace torrent {

std::vector<char> fetch_url(const std::string& url, std::size_t max_bytes,
                            boost::system::error_code& ec, const net::Cancel* cancel) {
  ec.clear();
  net::Request request;
  request.url = url;
  request.limits.connect = std::chrono::seconds(30);
  request.limits.stall_time = std::chrono::seconds(30);
  request.limits.total = std::chrono::minutes(5);
  request.limits.max_body = max_bytes;
  request.limits.max_redirects = 10;
  request.cancel = cancel;
  // Error responses are not read further; the status check below turns them into ec.
  request.body_wanted = [](long status) { return status < 400; };
  std::string body;
  const net::Result result = net::get_body(request, body);
  if (result.error != 0) {
    ec = common::net_error_code(result.error);
    return {};
  }
  if (result.status >= 400) {
    ec = common::net_error_code(static_cast<int>(result.status));
    return {};
  }
  return std::vector<char>(body.begin(), body.end());
}

UrlFetch::UrlFetch(std::string url, std::size_t max_bytes, const net::Cancel& cancel, Done done)
    : thread_([url = std::move(url), max_bytes, &cancel, done = std::move(done)] {
        boost::system::error_code ec;
        std::vector<char> body = fetch_url(url, max_bytes, ec, &cancel);
        done(std::move(body), ec);
      }) {}

UrlFetch::~UrlFetch() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace torrent
