// The tests' HTTP/1.1 server on 127.0.0.1: it serves the files of a folder, answers paths from a
// route table (also with the misbehaviours clients must survive: dripping, endless, silent,
// wrong status) and keeps the reports pages POST back.
//
//   GET  /<file>            the file from the folder (404 when missing or without a folder); any
//                           query is ignored; answered with "Cache-Control: no-store"
//   POST /report/<name>     stores the body under <name>; answers 204
//   OPTIONS *               the CORS preflight answer
//   anything in the table   the route's answer (see route)
//
// Every answer carries "Access-Control-Allow-Origin: *" and closes its connection. The port comes
// from the system when the server binds; each connection gets a thread of its own, so an idle
// one never holds up the others. Destruction ends every connection, dripping ones included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // as sent: the path and any query
  std::string path;     // target up to "?"
  std::string headers;  // the header lines as received, "\r\n"-separated
  std::string body;
  std::string peer;  // the client's address, "127.0.0.1"

  // The value of header `name` (any case), or "" when it is missing.
  std::string header(const std::string& name) const;
};

// What a route answers. By default: status, the extra headers and body, with its length. The
// remaining fields make the answer misbehave.
struct HttpResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The Content-Length sent instead of the body's size; a negative value sends none (the body
  // then ends when the connection closes).
  std::optional<std::int64_t> content_length;
  // After the body: `trickle` again and again, `pause` apart, until the client leaves or the
  // server ends.
  std::string trickle;
  std::chrono::milliseconds pause{0};
  // After the body: the content of this file, read in pieces (files too big to hold).
  std::filesystem::path file;
  // Nothing at all is answered: the connection is held until the client leaves.
  bool silent = false;

  static HttpResponse text(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // status with the length `declared` (negative: none), then `piece` every `pause` for good.
  static HttpResponse dripping(int status, std::int64_t declared, std::string piece,
                               std::chrono::milliseconds pause, std::string first = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(first);
    r.content_length = declared;
    r.trickle = std::move(piece);
    r.pause = pause;
    return r;
  }
  static HttpResponse nothing() {
    HttpResponse r;
    r.silent = true;
    return r;
  }
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Without a folder only routes and reports are answered.
  explicit HttpServer(std::filesystem::path root = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;

  // Answers requests of any method for `path` with handler (called on the connection's thread).
  // A path ending in "/" also takes every path below it; the longest match wins, and a route
  // wins over the folder.
  void route(const std::string& path, Handler handler);
  // Shorthands: a fixed answer; a handler given the target and the client's address.
  void serve(const std::string& path, int status, const std::string& body);
  void handle(
      const std::string& path,
      std::function<std::pair<int, std::string>(const std::string& target, const std::string& peer)>
          handler);

  // The body of report `name`, waiting for it up to max_wait; nothing when it did not come.
  std::optional<std::string> wait_report(const std::string& name,
                                         std::chrono::milliseconds max_wait);
  // Number of requests for path (the part before "?") seen so far, routes and files alike.
  int hits(const std::string& path) const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void run();
  void serve_connection(int fd);
  void answer(int fd, const HttpRequest& request);
  void send_response(int fd, const HttpResponse& response);
  // Waits up to pause for the server to end; true when it is ending.
  bool stopping_within(std::chrono::milliseconds pause);

  std::filesystem::path root_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Handler> routes_;
  std::map<std::string, std::string> reports_;
  std::map<std::string, int> hits_;
  std::set<int> open_;         // connections being served
  std::list<Worker> workers_;  // started by thread_; finished ones are joined as it goes
  std::thread thread_;
};

// A loopback port that refuses connections for as long as this object lives: its socket is
// bound (so no one else gets the port) but never listens.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The port of a RefusingPort that lives as long as the test program: for URLs that must meet a
// refused connection.
int unused_port();

}  // namespace testing_support
