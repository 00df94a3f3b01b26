// `net`: the one HTTP client of the launcher and of the bridge library, over libcurl.
//
// Every transfer follows the same rules: http and https only, also across redirects; a connect
// limit, a total time limit and a stall limit chosen per use; an optional cap on the body a
// caller keeps in memory; a response whose status the caller does not want ends as soon as its
// headers are read; and a shared cancel flag ends every transfer that watches it within a
// fraction of a second. Failures are the engine's negative network error numbers (one table).
//
// Depends on libcurl and the standard library only, so the bridge library can link it too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// Engine network error numbers used by callers.
inline constexpr int kFailed = -2;
inline constexpr int kAborted = -3;
inline constexpr int kTimedOut = -7;
inline constexpr int kFileTooBig = -8;
inline constexpr int kInvalidUrl = -300;
inline constexpr int kDisallowedScheme = -301;

// The engine's network error number for a libcurl result code (0 for CURLE_OK). os_errno is
// libcurl's CURLINFO_OS_ERRNO, which refines a failed connect (refused -102, unreachable -109,
// timed out -118, reset -101, else -104). Codes without an entry give -2.
int net_error_from_curl(int curl_code, long os_errno);

// Whether url is an absolute http:// or https:// URL (the scheme without regard to case). The one
// http(s) check: downloads, torrents (web seeds too) and the browser's pop-up and initiator rules
// use it. Inline, so that liblauncher-torrent.so, which binds to the launcher's copy of net,
// needs no symbol of it.
inline bool is_http_url(std::string_view url) {
  const auto starts_with_nocase = [url](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with_nocase("http://") || starts_with_nocase("https://");
}

// libcurl's process-wide initialisation, once; every transfer calls it. Thread-safe.
void global_init();

// A cancel flag shared by any number of transfers. cancel() may be called from any thread, at
// any time, any number of times; it is never undone. Transfers that watch the flag end with
// `kAborted`, at once if they are waiting for the network.
class Cancel {
 public:
  Cancel() = default;
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  void cancel();
  bool cancelled() const { return flag_.load(std::memory_order_acquire); }

 private:
  friend class Watch;
  std::atomic<bool> flag_{false};
  mutable std::mutex mutex_;
  mutable std::vector<void*> running_;  // libcurl multi handles of the transfers waiting now
};

// The limits of one use.
struct Limits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds total{300'000};  // the whole transfer, redirects included
  // A stall: fewer than stall_bytes_per_second bytes per second for stall_time.
  std::chrono::milliseconds stall_time{60'000};
  long stall_bytes_per_second = 1;
  // The largest body get_body keeps; a larger one ends the transfer with `kFileTooBig`.
  std::size_t max_body = 16u << 20;
  long max_redirects = 10;
};

struct Request {
  std::string url;
  Limits limits;
  const Cancel* cancel = nullptr;  // none: only the limits end the transfer early
  // Which statuses' bodies the caller wants; a response with another status ends once its
  // headers are read and the transfer reports just the status. Empty: every body is wanted.
  std::function<bool(long status)> body_wanted;
  std::string user_agent;                 // empty: no User-Agent header
  std::vector<std::string> cookie_lines;  // lines for libcurl's cookie engine (Netscape format)
  bool decompress = true;                 // offer and undo content encodings
  long buffer_size = 0;                   // libcurl's receive buffer; 0: its default
};

struct Result {
  // 0: a response arrived, whole or ended early because its body was not wanted; otherwise the
  // network error number: `kAborted` (cancelled, or the sink refused data), `kTimedOut` (the
  // total or stall limit), `kFileTooBig` (get_body's cap) or another from the table.
  int error = 0;
  // The status of the last response seen (also after a failure during its body); 0 without one.
  long status = 0;
  // The body's status was not wanted (error is 0 then).
  bool status_refused = false;
};

// Takes each piece of a wanted body; returns false to end the transfer (Result::error -3).
using Sink = std::function<bool(const char* data, std::size_t size)>;

// GET of request.url, the body handed to sink. Blocks the calling thread until the transfer ends.
// A URL that is not http or https fails at once with `kDisallowedScheme`, before any connect.
Result get(const Request& request, const Sink& sink);

// GET of request.url with the body in body (at most request.limits.max_body bytes). body holds
// what arrived, also after a failure.
Result get_body(const Request& request, std::string& body);

}  // namespace net
