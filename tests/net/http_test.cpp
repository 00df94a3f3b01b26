// The HTTP client's rules against real, also misbehaving, servers on 127.0.0.1
// (tests/api/api_test_support.hpp): schemes and redirects, statuses whose body is not wanted, the
// body cap, the total and stall limits, and the shared cancel flag.
#include "net/http.hpp"

#include "api/api_test_support.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Generous for a loaded machine, far below the limits the cases would otherwise run into.
constexpr auto kDidNotHang = 30s;

// Each test runs against the loopback server from the base fixture: url() builds an address on it,
// and server_->port() gives its port for hand-made URLs.
class NetHttp : public api_test::WithLoopbackServer<::testing::Test> {
 protected:
  // Limits far above what a working case needs: a case that ends by a limit was meant to.
  static net::Limits roomy() {
    net::Limits limits;
    limits.connect = 60s;
    limits.total = 120s;
    limits.stall_time = 60s;
    // 8u << 20 is 8,388,608 bytes, far above the largest body a passing case fetches (3,000,000
    // bytes, and that case lowers the cap itself).
    limits.max_body = 8u << 20;
    return limits;
  }
};

// Passed as body_wanted: for any status but 200 the result carries status_refused and the body
// stays empty, as the 404 and 503 cases expect.
bool only_200(long status) {
  return status == 200;
}

TEST_F(NetHttp, RulesOfOneTransfer) {
  struct Case {
    std::string name;
    std::string url;
    std::function<void(net::Request&)> adjust;  // null: roomy limits, every body wanted
    int error;
    long status;
    bool refused;
    std::string body;  // checked when error is 0 and the status was not refused
  };
  // No server listens on a port from unused_port(), so connecting fails, and the table expects
  // -102, the value NetErrors maps ECONNREFUSED to.
  const std::string refused_port =
      "http://127.0.0.1:" + std::to_string(api_test::unused_port()) + "/";
  // Redirects to other schemes fail yet still report the 302 that asked for them, while a bad URL
  // given directly has status 0. "Body exactly at the cap" gives an empty expected body, so only
  // the size check below applies to it. Three redirect hops with max_redirects 1 end in -310 at a
  // 302.
  const Case cases[] = {
      {"plain 200", url("/ok"), nullptr, 0, 200, false, "hello world"},
      {"redirect within http", url("/redirect/ok"), nullptr, 0, 200, false, "hello world"},
      {"error body kept when wanted", url("/status/404"), nullptr, 0, 404, false, "status 404"},
      {"error body not wanted", url("/status/404"),
       [](net::Request& r) { r.body_wanted = only_200; }, 0, 404, true, ""},
      {"never-ending 503 ends at its headers", url("/endless-status/503"),
       [](net::Request& r) { r.body_wanted = only_200; }, 0, 503, true, ""},
      {"redirect to ftp", url("/redirect-ftp"), nullptr, net::kDisallowedScheme, 302, false, ""},
      {"redirect to file", url("/redirect-scheme/file"), nullptr, net::kDisallowedScheme, 302,
       false, ""},
      {"redirect to gopher", url("/redirect-scheme/gopher"), nullptr, net::kDisallowedScheme, 302,
       false, ""},
      {"ftp URL", "ftp://127.0.0.1/x", nullptr, net::kDisallowedScheme, 0, false, ""},
      {"file URL", "file:///etc/hostname", nullptr, net::kDisallowedScheme, 0, false, ""},
      {"empty URL", "", nullptr, net::kDisallowedScheme, 0, false, ""},
      {"scheme without regard to case",
       "HTTP://127.0.0.1:" + std::to_string(server_->port()) + "/ok", nullptr, 0, 200, false,
       "hello world"},
      {"connection refused", refused_port, nullptr, -102, 0, false, ""},
      {"body over the cap, by its length", url("/bytes/3000000"),
       [](net::Request& r) { r.limits.max_body = 1u << 20; }, net::kFileTooBig, 200, false, ""},
      {"endless body over the cap", url("/endless"),
       [](net::Request& r) { r.limits.max_body = 1u << 20; }, net::kFileTooBig, 200, false, ""},
      {"body exactly at the cap", url("/bytes/1000"),
       [](net::Request& r) { r.limits.max_body = 1000; }, 0, 200, false, std::string()},
      {"dripping body meets the total limit", url("/drip"),
       [](net::Request& r) { r.limits.total = 1500ms; }, net::kTimedOut, 200, false, ""},
      {"silent server meets the stall limit", url("/silent"),
       [](net::Request& r) { r.limits.stall_time = 1s; }, net::kTimedOut, 0, false, ""},
      {"too many redirects", url("/redirect/redirect/redirect/ok"),
       [](net::Request& r) { r.limits.max_redirects = 1; }, -310, 302, false, ""},
  };
  // Every case starts from roomy() and then applies its own adjustment, so a null adjust keeps the
  // wide limits and the default body_wanted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request request;
    request.url = c.url;
    request.limits = roomy();
    if (c.adjust) c.adjust(request);
    std::string body;
    const net::Result result = net::get_body(request, body);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.status_refused, c.refused);
    // An empty expected body skips this comparison; those cases rely on the refused and size
    // checks instead.
    if (c.error == 0 && !c.refused && !c.body.empty()) {
      EXPECT_EQ(body, c.body);
    }
    if (c.refused) {
      EXPECT_EQ(body, "");
    }
    // Holds for failures too: with a 1 MiB cap, an endless or 3,000,000-byte body must leave at
    // most 1,048,576 bytes in body.
    EXPECT_LE(body.size(), request.limits.max_body);
  }
}

TEST_F(NetHttp, SinkThatRefusesEndsTheTransfer) {
  net::Request request;
  request.url = url("/endless");
  request.limits = roomy();
  std::size_t taken = 0;
  // The sink adds each chunk's size and returns false once 100,000 bytes have arrived; that
  // refusal ends the transfer as kAborted, yet status stays 200 because headers came first.
  const net::Result result = net::get(request, [&](const char*, std::size_t size) {
    taken += size;
    return taken < 100'000;
  });
  EXPECT_EQ(result.error, net::kAborted);
  EXPECT_EQ(result.status, 200);
}

// A cancel ends every transfer that shares the flag, also one waiting for a byte, and every
// later one before it connects.
TEST_F(NetHttp, OneCancelEndsEveryTransferThatWatchesIt) {
  net::Cancel cancel;
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex; each transfer adds one on its first chunk only, so 2 means both are
  // mid-body.
  int started = 0;
  auto run = [&](const std::string& path) {
    return std::async(std::launch::async, [&, path] {
      net::Request request;
      request.url = url(path);
      request.limits = roomy();
      request.cancel = &cancel;
      bool counted = false;
      return net::get(request, [&](const char*, std::size_t) {
        if (!counted) {
          counted = true;
          std::lock_guard<std::mutex> lock(mutex);
          ++started;
          cv.notify_all();
        }
        return true;
      });
    });
  };
  auto drip = run("/drip");
  auto endless = run("/endless");
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Cancelling only after both have received bytes proves the flag stops transfers already under
    // way, not just ones yet to connect.
    ASSERT_TRUE(cv.wait_for(lock, kDidNotHang, [&] { return started == 2; }));
  }
  cancel.cancel();
  // Each transfer must end within kDidNotHang; a hang here would mean the cancel went unseen.
  for (auto* transfer : {&drip, &endless}) {
    ASSERT_EQ(transfer->wait_for(kDidNotHang), std::future_status::ready);
    EXPECT_EQ(transfer->get().error, net::kAborted);
  }
  // The flag stays set after use, which the last request below depends on.
  EXPECT_TRUE(cancel.cancelled());

  // A silent server: the transfer waits for headers when the flag is set.
  net::Cancel second;
  auto silent = std::async(std::launch::async, [&] {
    net::Request request;
    request.url = url("/silent");
    request.limits = roomy();
    request.cancel = &second;
    std::string body;
    return net::get_body(request, body);
  });
  // Still running after 200 ms shows the transfer really blocks on the silent server before the
  // cancel.
  EXPECT_EQ(silent.wait_for(200ms), std::future_status::timeout);  // it does wait for the server
  second.cancel();
  ASSERT_EQ(silent.wait_for(kDidNotHang), std::future_status::ready);
  EXPECT_EQ(silent.get().error, net::kAborted);

  // This request reuses the first flag, already set, and keeps default limits; it must end as
  // kAborted with no bytes delivered.
  net::Request later;
  later.url = url("/ok");
  later.cancel = &cancel;
  std::string body;
  EXPECT_EQ(net::get_body(later, body).error, net::kAborted);
  EXPECT_EQ(body, "");
}

// libcurl's results as the engine's network error numbers, with the connect failure refined by
// errno.
TEST(NetErrors, OneTable) {
  // Each row gives a libcurl code, the errno it came with and the expected network error. Only
  // CURLE_COULDNT_CONNECT looks at errno: refused, unreachable (net or host) and timed out each
  // get their own value, and errno 0 falls back to -104.
  struct Case {
    CURLcode code;
    long os_errno;
    int net;
  } cases[] = {
      {CURLE_OK, 0, 0},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, -102},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, -109},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, -109},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, -118},
      {CURLE_COULDNT_CONNECT, 0, -104},
      {CURLE_COULDNT_RESOLVE_HOST, 0, -105},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, -130},
      {CURLE_OPERATION_TIMEDOUT, 0, net::kTimedOut},
      {CURLE_ABORTED_BY_CALLBACK, 0, net::kAborted},
      {CURLE_WRITE_ERROR, 0, net::kAborted},
      {CURLE_FILESIZE_EXCEEDED, 0, net::kFileTooBig},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, net::kDisallowedScheme},
      {CURLE_URL_MALFORMAT, 0, net::kInvalidUrl},
      {CURLE_TOO_MANY_REDIRECTS, 0, -310},
      {CURLE_GOT_NOTHING, 0, -324},
      {CURLE_PARTIAL_FILE, 0, -354},
      {CURLE_RECV_ERROR, 0, -101},
      {CURLE_SEND_ERROR, 0, -101},
      {CURLE_SSL_CONNECT_ERROR, 0, -107},
      {CURLE_PEER_FAILED_VERIFICATION, 0, -202},
      {CURLE_BAD_CONTENT_ENCODING, 0, -330},
      {CURLE_WEIRD_SERVER_REPLY, 0, -320},
      {CURLE_FAILED_INIT, 0, net::kFailed},
      {CURLE_READ_ERROR, 0, net::kFailed},
  };
  for (const auto& c : cases) {
    // On a mismatch, libcurl's own message names the failing row.
    EXPECT_EQ(net::net_error_from_curl(c.code, c.os_errno), c.net) << curl_easy_strerror(c.code);
  }
}

}  // namespace
