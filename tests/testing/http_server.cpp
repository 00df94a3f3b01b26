#include "testing/http_server.hpp"

#include "testing/wait.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

int bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves the port 0, so the kernel picks a free one, which port_of reads
  // back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::string peer_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

// The extension match is case-sensitive, so ".HTML" is served as application/octet-stream.
std::string content_type(const std::filesystem::path& path) {
  const auto ext = path.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json") return "application/json";
  if (ext == ".xml") return "text/xml";
  if (ext == ".txt") return "text/plain";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

// Statuses not listed still get a reason phrase, "Status", so the status line stays well formed.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// False once the peer is gone (or the server shut the connection down).
bool send_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, const std::string& data) {
  return send_all(fd, data.data(), data.size());
}

// True when the peer closed its side (or the connection was shut down).
bool peer_left(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // A peeked byte stays in the socket. EAGAIN means the peer is still connected with nothing to
  // read, and pending data also counts as still there.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
  std::istringstream lines(headers);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The name must be followed directly by ':' and is compared case-insensitively. Leading spaces
    // of the value are skipped and the first match wins, so "content-length:  12" gives "12".
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      const auto start = line.find_first_not_of(' ', name.size() + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return {};
}

HttpServer::HttpServer(std::filesystem::path root) : root_(std::move(root)) {
  listen_fd_ = bind_loopback();
  if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen");
  port_ = port_of(listen_fd_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The thread starts last, once the socket, port and wake pipe it uses are all in place.
  thread_ = std::thread([this] { run(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set and the sockets shut down under the lock, so a worker about to start sees
    // stopping_ and the others get their recv or send back at once.
    stopping_ = true;
    // Wakes every connection blocked in a read or a write.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  [[maybe_unused]] const ssize_t woke = ::write(wake_[1], "x", 1);
  // The accept thread is joined before the workers because run() itself adds and erases entries of
  // workers_.
  thread_.join();
  for (auto& worker : workers_) worker.thread.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void HttpServer::serve(const std::string& path, int status, const std::string& body) {
  route(path, [status, body](const HttpRequest&) { return HttpResponse::text(status, body); });
}

void HttpServer::handle(
    const std::string& path,
    std::function<std::pair<int, std::string>(const std::string&, const std::string&)> handler) {
  route(path, [handler = std::move(handler)](const HttpRequest& request) {
    auto [status, body] = handler(request.target, request.peer);
    return HttpResponse::text(status, std::move(body));
  });
}

std::optional<std::string> HttpServer::wait_report(const std::string& name,
                                                   std::chrono::milliseconds max_wait) {
  std::unique_lock lock(mutex_);
  // A stored report stays in reports_, so later waits for the same name return at once with the
  // latest body.
  if (!cv_.wait_for(lock, scaled(max_wait), [&] { return reports_.count(name) > 0; }))
    return std::nullopt;
  return reports_[name];
}

int HttpServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

bool HttpServer::stopping_within(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, pause, [&] { return stopping_; });
}

void HttpServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // An infinite poll, retried when interrupted. Only the wake pipe, written by the destructor,
    // ends the loop.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Finished connections give their threads back.
    for (auto it = workers_.begin(); it != workers_.end();) {
      bool done = false;
      {
        std::lock_guard lock(mutex_);
        done = it->done;
      }
      if (done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    {
      std::lock_guard lock(mutex_);
      // The fd is listed before its thread starts, so a destructor running now can still shut it
      // down.
      open_.insert(fd);
    }
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread([this, fd, &worker] {
      serve_connection(fd);
      std::lock_guard lock(mutex_);
      open_.erase(fd);
      ::close(fd);
      // done is set under the lock after the fd is closed and removed, so a joined worker has left
      // nothing behind.
      worker.done = true;
    });
  }
}

void HttpServer::serve_connection(int fd) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
  std::string data;
  char buffer[16384];
  std::size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
    // The headers are capped at 1 MiB, and a larger request is dropped without an answer.
    if (data.size() > (1 << 20)) return;
  }
  HttpRequest request;
  request.peer = peer_of(fd);
  const auto first_end = data.find("\r\n");
  std::istringstream first(data.substr(0, first_end));
  first >> request.method >> request.target;
  // "GET /a?x=1 HTTP/1.1" gives target "/a?x=1" and path "/a". Handlers get the target and routes
  // match the path.
  request.path = request.target.substr(0, request.target.find('?'));
  request.headers =
      first_end < header_end ? data.substr(first_end + 2, header_end - first_end) : std::string();
  const std::string length_text = request.header("Content-Length");
  const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
  request.body = data.substr(header_end + 4);
  // Body bytes that arrived with the headers count first, and reading stops early if the client
  // closes.
  while (request.body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  answer(fd, request);
}

void HttpServer::answer(int fd, const HttpRequest& request) {
  const std::string cors = "Access-Control-Allow-Origin: *\r\nConnection: close\r\n";
  if (request.method == "POST" && request.path.rfind("/report/", 0) == 0) {
    {
      std::lock_guard lock(mutex_);
      // 8 is the length of "/report/", so a POST to "/report/done" stores its body under "done".
      reports_[request.path.substr(8)] = request.body;
    }
    cv_.notify_all();
    send_all(fd, "HTTP/1.1 204 No Content\r\n" + cors + "\r\n");
    return;
  }
  if (request.method == "OPTIONS") {
    send_all(fd, "HTTP/1.1 204 No Content\r\n" + cors +
                     "Access-Control-Allow-Methods: GET, POST\r\n"
                     "Access-Control-Allow-Headers: Content-Type\r\n\r\n");
    return;
  }
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    ++hits_[request.path];
    // Routes ending in '/' match as prefixes and the longest match wins. For "/a/b" with routes
    // "/a/" and "/a/b", "/a/b" is chosen.
    std::size_t best = 0;
    for (const auto& [path, h] : routes_) {
      const bool match = path == request.path ||
                         (!path.empty() && path.back() == '/' && request.path.rfind(path, 0) == 0);
      if (match && path.size() >= best) {
        best = path.size();
        handler = h;
      }
    }
  }
  if (handler) {
    send_response(fd, handler(request));
    return;
  }
  // relative_path drops the leading '/'. An absolute path appended with / would otherwise replace
  // root_ entirely.
  const auto file = root_ / std::filesystem::path(request.path).relative_path();
  std::error_code ec;
  // Any ".." in the path is refused with a 404, as is every file request when no root was given.
  if (root_.empty() || request.path.find("..") != std::string::npos ||
      !std::filesystem::is_regular_file(file, ec)) {
    send_response(fd, HttpResponse::text(404, "not found"));
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  HttpResponse response = HttpResponse::text(200, content.str());
  response.headers = {{"Content-Type", content_type(file)}, {"Cache-Control", "no-store"}};
  send_response(fd, response);
}

void HttpServer::send_response(int fd, const HttpResponse& response) {
  if (response.silent) {
    // Holds the connection until the client leaves or the server ends.
    while (!peer_left(fd))
      if (stopping_within(std::chrono::milliseconds(50))) return;
    return;
  }
  std::uintmax_t file_size = 0;
  if (!response.file.empty()) {
    std::error_code ec;
    file_size = std::filesystem::file_size(response.file, ec);
    if (ec) file_size = 0;
  }
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
                     "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  // An explicit content_length overrides the body plus file size, and a negative one omits the
  // header.
  const std::int64_t length = response.content_length
                                  ? *response.content_length
                                  : static_cast<std::int64_t>(response.body.size() + file_size);
  if (length >= 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "\r\n";
  if (!send_all(fd, head) || !send_all(fd, response.body)) return;
  if (!response.file.empty()) {
    std::ifstream in(response.file, std::ios::binary);
    std::vector<char> piece(1 << 16);
    // The file follows the body in 64 KiB pieces and stops at end of file or when the peer is
    // gone.
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (in.gcount() <= 0 || !send_all(fd, piece.data(), static_cast<std::size_t>(in.gcount())))
        break;
    }
  }
  if (response.trickle.empty()) return;
  for (;;) {
    if (!send_all(fd, response.trickle)) return;
    // With no pause, stopping_within({}) only checks stopping_, so trickle data is sent back to
    // back until the send fails or the server stops.
    if (response.pause.count() > 0 ? stopping_within(response.pause) : stopping_within({})) return;
  }
}

// Bound but never listening, so connections to this port are refused.
RefusingPort::RefusingPort() : fd_(bind_loopback()), port_(port_of(fd_)) {}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

std::string RefusingPort::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int unused_port() {
  // The function-local static keeps the port bound for the whole process, so the system does not
  // hand it out to anything else during the tests.
  static const RefusingPort port;
  return port.port();
}

}  // namespace testing_support
