// A small HTTP/1.1 server on 127.0.0.1 for the end-to-end tests: it serves the files of one
// folder and collects the reports the pages POST back.
//
//   GET  /<file>             the file from the folder (404 when missing), any query ignored
//   POST /report/<name>      stores the body under <name>; answers 204
//
// Every answer carries "Access-Control-Allow-Origin: *" and closes the connection. The server
// runs on its own thread from construction to destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class HttpServer {
 public:
  explicit HttpServer(std::filesystem::path root);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;

  // The body of report `name`, waiting for it up to max_wait; nothing when it did not come.
  std::optional<std::string> wait_report(const std::string& name,
                                         std::chrono::milliseconds max_wait);
  // Number of GET requests for path seen so far.
  int hits(const std::string& path) const;

 private:
  void run();
  void serve(int fd);

  std::filesystem::path root_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> reports_;
  std::map<std::string, int> hits_;
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by thread_ only, joined after it
};

// A loopback port on which nothing listens (bound once, then released).
int unused_port();

}  // namespace e2e
