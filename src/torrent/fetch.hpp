// Downloads a .torrent file into memory with libcurl (http and https only).
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace torrent {

// Returns the body of url, at most max_bytes. On failure ec holds a value of the "net"
// category: the engine's network error numbers (-301 scheme not allowed, -105 name not
// resolved, -102 connection refused, -7 timed out, -8 too big, -2 other) or the HTTP status
// (400 and above), and the result is empty. Redirects are followed within http and https.
std::vector<char> fetch_url(const std::string& url, std::size_t max_bytes,
                            boost::system::error_code& ec);

}  // namespace torrent
