#include "torrent/fetch.hpp"

#include "common/error.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace torrent {
namespace {

struct Sink {
  std::vector<char> body;
  std::size_t limit;
  bool too_big = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->too_big = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  sink->body.insert(sink->body.end(), data, data + n);
  return n;
}

int net_error_from_curl(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return -301;  // disallowed scheme
    case CURLE_URL_MALFORMAT: return -300;         // invalid URL
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return -105;
    case CURLE_COULDNT_CONNECT: return -102;
    case CURLE_OPERATION_TIMEDOUT: return -7;
    case CURLE_FILESIZE_EXCEEDED: return -8;
    case CURLE_SSL_CONNECT_ERROR: return -107;
    case CURLE_PEER_FAILED_VERIFICATION: return -202;
    case CURLE_GOT_NOTHING: return -324;  // empty response
    case CURLE_ABORTED_BY_CALLBACK: return -3;
    default: return -2;
  }
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<char> fetch_url(const std::string& url, std::size_t max_bytes,
                            boost::system::error_code& ec) {
  ec.clear();
  if (!starts_with_ci(url, "http://") && !starts_with_ci(url, "https://")) {
    ec = common::net_error_code(-301);
    return {};
  }
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    ec = common::net_error_code(-2);
    return {};
  }
  Sink sink{{}, max_bytes};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // give up on a transfer that stalls below 1 byte/s for a minute
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    ec = common::net_error_code(sink.too_big ? -8 : net_error_from_curl(rc));
    return {};
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    ec = common::net_error_code(static_cast<int>(status));
    return {};
  }
  return std::move(sink.body);
}

}  // namespace torrent
