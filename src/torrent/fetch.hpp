// Downloads a .torrent file into memory over http or https (net/http.hpp), within the limits of
// one .torrent: 30 s to connect, 30 s without a byte, 5 minutes in all.
#pragma once

#include "net/http.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace torrent {

// The largest .torrent file taken into memory.
inline constexpr std::size_t kMaxTorrentFileBytes = 64u << 20;

// Returns the body of url, at most max_bytes. On failure ec holds a value of the "net"
// category: the engine's network error numbers (-301 scheme not allowed, -105 name not
// resolved, -102 connection refused, -7 timed out, -8 too big, -3 cancelled, -2 other) or the
// HTTP status (400 and above, ending the transfer as soon as its headers are read), and the
// result is empty. Redirects are followed within http and https. cancel, when given, ends the
// download early with -3.
std::vector<char> fetch_url(const std::string& url, std::size_t max_bytes,
                            boost::system::error_code& ec, const net::Cancel* cancel = nullptr);

// fetch_url on a thread of its own. done runs once, on that thread, with the result.
class UrlFetch {
 public:
  using Done = std::function<void(std::vector<char> body, boost::system::error_code ec)>;

  // cancel must outlive this object.
  UrlFetch(std::string url, std::size_t max_bytes, const net::Cancel& cancel, Done done);
  // Waits for the thread; cancel the flag first to make that prompt. Never call it from done.
  ~UrlFetch();
  UrlFetch(const UrlFetch&) = delete;
  UrlFetch& operator=(const UrlFetch&) = delete;

 private:
  std::thread thread_;
};

}  // namespace torrent
