#include "e2e/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {
namespace {

// Port 0 lets the kernel pick a free port, which port_of reads back. Throws if socket or bind
// fails, closing the socket first when bind is the step that failed.
int bind_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  return fd;
}

// Returns the port in host byte order, e.g. the one the kernel chose after bind_loopback(0).
int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Any extension other than these three is sent as a generic binary type.
std::string content_type(const std::filesystem::path& path) {
  const auto ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

// MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE; on an error or a
// zero-byte send, the rest of the data is dropped without notice.
void send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

HttpServer::HttpServer(std::filesystem::path root) : root_(std::move(root)) {
  listen_fd_ = bind_loopback(0);
  ::listen(listen_fd_, 64);
  port_ = port_of(listen_fd_);
  // The destructor writes one byte into wake_ so that the blocking poll in run() returns.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

// Order matters: once the accept thread has stopped, workers_ can no longer grow, so joining it is
// safe. Each worker then ends because its receive times out after 2 s of idle.
HttpServer::~HttpServer() {
  [[maybe_unused]] const ssize_t woke = ::write(wake_[1], "x", 1);
  thread_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::optional<std::string> HttpServer::wait_report(const std::string& name,
                                                   std::chrono::milliseconds max_wait) {
  std::unique_lock lock(mutex_);
  // The report stays in the map, so a second wait for the same name returns at once; with max_wait
  // 0 this only checks what has already arrived.
  if (!cv_.wait_for(lock, max_wait, [&] { return reports_.count(name) > 0; })) return std::nullopt;
  return reports_[name];
}

int HttpServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void HttpServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll, e.g. one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // Any event on the wake pipe ends the loop, even if connections are still pending.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The 2-second receive timeout makes recv in serve() fail on an idle connection, so its
      // worker thread ends and the destructor's joins finish.
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // One thread per connection: an idle connection the engine opened ahead of time must
      // not hold up the others.
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }
}

void HttpServer::serve(int fd) {
  std::string request;
  char buffer[4096];
  std::size_t header_end = std::string::npos;
  // Reads until the blank line that ends the headers; gives up on close, error, timeout or more
  // than 1 MiB without that line.
  while ((header_end = request.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
    if (request.size() > (1 << 20)) return;
  }
  std::istringstream head(request.substr(0, header_end));
  std::string method, target;
  // From a request line such as "GET /a.html?x=1 HTTP/1.1", method gets "GET" and target gets
  // "/a.html?x=1".
  head >> method >> target;
  std::size_t length = 0;
  std::string line;
  while (std::getline(head, line)) {
    // The header name matches in any letter case; stoul skips the spaces after the 15-character
    // name.
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0)
      length = std::stoul(line.substr(15));
  }
  std::string body = request.substr(header_end + 4);
  // Bytes that arrived with the headers count toward the body; if the peer stops early, the body
  // is kept as far as it got.
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  // The query is dropped, so "/report/host_api?x=1" becomes "/report/host_api".
  const std::string path = target.substr(0, target.find('?'));
  const std::string cors = "Access-Control-Allow-Origin: *\r\nConnection: close\r\n";

  if (method == "POST" && path.rfind("/report/", 0) == 0) {
    {
      std::lock_guard lock(mutex_);
      // substr(8) strips "/report/", so a POST to /report/bridge is stored as "bridge"; a later
      // POST under the same name replaces it.
      reports_[path.substr(8)] = body;
    }
    cv_.notify_all();
    send_all(fd, "HTTP/1.1 204 No Content\r\n" + cors + "\r\n");
    return;
  }
  // Answers the CORS preflight that cross-origin POSTs with a Content-Type header trigger.
  if (method == "OPTIONS") {
    send_all(fd, "HTTP/1.1 204 No Content\r\n" + cors +
                     "Access-Control-Allow-Methods: GET, POST\r\n"
                     "Access-Control-Allow-Headers: Content-Type\r\n\r\n");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Every request that reaches this point is counted, whether or not the file is found; reports
    // and preflights are not.
    ++hits_[path];
  }
  // relative_path drops the leading "/" so the path is joined under root_ rather than replacing
  // it.
  const auto file = root_ / std::filesystem::path(path).relative_path();
  std::ifstream in(file, std::ios::binary);
  // Any path containing ".." gets a 404, even if the file exists.
  if (path.find("..") != std::string::npos || !in) {
    send_all(fd, "HTTP/1.1 404 Not Found\r\n" + cors + "Content-Length: 9\r\n\r\nnot found");
    return;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string data = content.str();
  send_all(fd, "HTTP/1.1 200 OK\r\n" + cors + "Content-Type: " + content_type(file) +
                   "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(data.size()) +
                   "\r\n\r\n" + data);
}

// Bound and then closed, so at return nothing listens on the port and connections to it are
// refused; nothing keeps the port reserved afterwards.
int unused_port() {
  const int fd = bind_loopback(0);
  const int port = port_of(fd);
  ::close(fd);
  return port;
}

}  // namespace e2e
