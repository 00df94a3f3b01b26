// Helpers for the page module tests: the page's error text of a call, the check of a mapped
// file's reader, and the loopback HTTP server with the download tests' paths.
#pragma once

#include "bridge/script_text.hpp"
#include "testing/child.hpp"
#include "testing/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace api_test {

// The error text the page would see for what f throws ('file_read:system:111'), or "" when f
// returns normally.
inline std::string page_error(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return bridge::current_exception_text();
  }
  return {};
}

// Checks that the program, which mapped a file before it was written, reads the old bytes through
// its mapping to the end (a file cut in place would kill it with SIGBUS instead).
inline void expect_reads_old_bytes(testing_support::MappedReader& program, const std::string& old) {
  const std::string seen = program.read_all();
  EXPECT_EQ(seen.size(), old.size()) << seen.substr(0, 40);
  EXPECT_TRUE(seen == old);
}

// The loopback server of the download tests (as http_server.hpp, without a folder):
//   /ok             200 "hello world"
//   /bytes/<n>      200 with n bytes (the pattern i % 251)
//   /status/<s>     status s with the body "status <s>"
//   /slow           200 with a length of 1 GiB, 1 KiB at once, then 1 byte every 50 ms
//   /cookie         200 "secret" when the request carries the cookie session=abc, else 403
//   /redirect/<p>   302 to /<p>
//   /redirect-ftp   302 to ftp://127.0.0.1/x
//   /redirect-scheme/<s>  302 to <s>://127.0.0.1/x
//   /drip           200 with a length of 1 MB, then 1 byte every 200 ms
//   /endless        200 without a length, 64 KiB pieces
//   /endless-status/<s>   status s without a length, 1 byte every 50 ms
//   /silent         reads the request and answers nothing
//   /headers        200 with the request's header lines as body
//   /file/<path>    200 with the content of <path> (benchmarks)
// The endless ones go on until the client leaves or the server ends; anything else is 404.
class LoopbackServer : public testing_support::HttpServer {
 public:
  LoopbackServer() {
    using testing_support::HttpRequest;
    using testing_support::HttpResponse;
    using namespace std::chrono_literals;
    const auto tail = [](const HttpRequest& r, std::size_t prefix) {
      return r.path.substr(prefix);
    };
    const auto redirect = [](std::string location) {
      HttpResponse r = HttpResponse::text(302, "");
      r.headers = {{"Location", std::move(location)}};
      return r;
    };
    route("/", [](const HttpRequest&) { return HttpResponse::text(404, "not here"); });
    serve("/ok", 200, "hello world");
    route("/bytes/", [tail](const HttpRequest& r) {
      std::string body(std::stoul(tail(r, 7)), '\0');
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
      return HttpResponse::text(200, std::move(body));
    });
    route("/status/", [tail](const HttpRequest& r) {
      return HttpResponse::text(std::stoi(tail(r, 8)), "status " + tail(r, 8));
    });
    route("/slow", [](const HttpRequest&) {
      return HttpResponse::dripping(200, 1ll << 30, "y", 50ms, std::string(1024, 'x'));
    });
    route("/cookie", [](const HttpRequest& r) {
      const std::string cookies = "; " + r.header("Cookie") + ";";
      const bool has = cookies.find("; session=abc;") != std::string::npos ||
                       cookies.find(";session=abc;") != std::string::npos;
      return has ? HttpResponse::text(200, "secret") : HttpResponse::text(403, "no cookie");
    });
    route("/redirect/",
          [tail, redirect](const HttpRequest& r) { return redirect("/" + tail(r, 10)); });
    route("/redirect-ftp",
          [redirect](const HttpRequest&) { return redirect("ftp://127.0.0.1/x"); });
    route("/redirect-scheme/", [tail, redirect](const HttpRequest& r) {
      return redirect(tail(r, 17) + "://127.0.0.1/x");
    });
    route("/drip",
          [](const HttpRequest&) { return HttpResponse::dripping(200, 1 << 20, "d", 200ms); });
    route("/endless", [](const HttpRequest&) {
      return HttpResponse::dripping(200, -1, std::string(65536, 'e'), 0ms);
    });
    route("/endless-status/", [tail](const HttpRequest& r) {
      return HttpResponse::dripping(std::stoi(tail(r, 16)), -1, "s", 50ms);
    });
    route("/silent", [](const HttpRequest&) { return HttpResponse::nothing(); });
    route("/headers", [](const HttpRequest& r) { return HttpResponse::text(200, r.headers); });
    route("/file/", [tail](const HttpRequest& r) {
      HttpResponse response;
      response.file = tail(r, 5);
      return response;
    });
  }
};

// A test fixture on Base (::testing::Test or a fixture made from it) with one LoopbackServer for
// the whole suite, started with the proxy variables cleared so that libcurl talks to it directly.
template <class Base>
class WithLoopbackServer : public Base {
 protected:
  static void SetUpTestSuite() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    server_ = std::make_unique<LoopbackServer>();
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::string url(const std::string& path) { return server_->url(path); }

  static inline std::unique_ptr<LoopbackServer> server_;
};

using testing_support::unused_port;

}  // namespace api_test
