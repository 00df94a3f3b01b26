// The parts of the HTTP client that need no transfer: the error table and the scheme check.
// Kept apart from the transfers so that code which only checks a URL or maps an error does not
// bring libcurl in.
#include "net/http.hpp"

#include <curl/curl.h>

#include <cerrno>

namespace net {
namespace {

// The engine's network error numbers for libcurl's result codes.
struct CurlMapping {
  CURLcode code;
  int net;
};
constexpr CurlMapping kCurlToNet[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, kDisallowedScheme},  // also across a redirect
    {CURLE_URL_MALFORMAT, kInvalidUrl},
    {CURLE_COULDNT_RESOLVE_PROXY, -130},  // proxy connection failed
    {CURLE_COULDNT_RESOLVE_HOST, -105},   // name not resolved
    {CURLE_COULDNT_CONNECT, -104},        // connection failed (refined by errno)
    {CURLE_WEIRD_SERVER_REPLY, -320},     // invalid response
    {CURLE_HTTP2, -337},                  // HTTP/2 protocol error
    {CURLE_HTTP2_STREAM, -337},
    {CURLE_PARTIAL_FILE, -354},             // content length mismatch
    {CURLE_WRITE_ERROR, kAborted},          // we stopped taking data
    {CURLE_OUT_OF_MEMORY, -13},             // out of memory
    {CURLE_OPERATION_TIMEDOUT, kTimedOut},  // the total or the stall limit
    {CURLE_RANGE_ERROR, -328},              // requested range not satisfiable
    {CURLE_ABORTED_BY_CALLBACK, kAborted},
    {CURLE_TOO_MANY_REDIRECTS, -310},        // too many redirects
    {CURLE_GOT_NOTHING, -324},               // empty response
    {CURLE_SSL_CONNECT_ERROR, -107},         // SSL protocol error
    {CURLE_PEER_FAILED_VERIFICATION, -202},  // certificate authority invalid
    {CURLE_SSL_CERTPROBLEM, -110},           // SSL client auth certificate needed
    {CURLE_SSL_CIPHER, -113},                // SSL version or cipher mismatch
    {CURLE_SEND_ERROR, -101},                // connection reset
    {CURLE_RECV_ERROR, -101},
    {CURLE_BAD_CONTENT_ENCODING, -330},  // content decoding failed
    {CURLE_FILESIZE_EXCEEDED, kFileTooBig},
    {CURLE_REMOTE_ACCESS_DENIED, -10},  // access denied
};

int net_from_connect_errno(long os_errno) {
  switch (os_errno) {
    case ECONNREFUSED:
      return -102;  // connection refused
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return -109;  // address unreachable
    case ETIMEDOUT:
      return -118;  // connection timed out
    case ECONNRESET:
      return -101;  // connection reset
    default:
      return -104;  // connection failed
  }
}

}  // namespace

int net_error_from_curl(int curl_code, long os_errno) {
  if (curl_code == CURLE_OK) return 0;
  if (curl_code == CURLE_COULDNT_CONNECT) return net_from_connect_errno(os_errno);
  for (const auto& mapping : kCurlToNet) {
    if (mapping.code == curl_code) return mapping.net;
  }
  return kFailed;
}

}  // namespace net
