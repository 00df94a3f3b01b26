#include "zun/helpers.hpp"

#include "common/utf.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zun_test {

std::string data_dir() { return std::string(LAUNCHER_SOURCE_DIR) + "/tests/zun/data"; }

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

HttpServer::HttpServer(const std::string& root) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string script = std::string(LAUNCHER_SOURCE_DIR) + "/tests/zun/serve.py";
  std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                          const_cast<char*>(root.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start python3");
  }
  posix_spawn_file_actions_destroy(&fa);
  pid_ = pid;
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("test server did not start");
}

HttpServer::~HttpServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {

void skip_space(const std::string& s, std::size_t& i) {
  while (i < s.size() && s[i] == ' ') ++i;
}

// A double-quoted JavaScript string literal at s[i]; false when it is not one. A raw line
// terminator (LF, CR, U+2028, U+2029) inside makes it malformed, as in JavaScript before 2019.
bool read_literal(const std::string& s, std::size_t& i, std::string& value) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  // A JavaScript string is UTF-16: \u escapes of a surrogate pair make one character, a lone
  // surrogate reaches the launcher's UTF-8 answer as U+FFFD.
  std::u16string units;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      value = utf::to_utf8(units);
      return true;
    }
    if (c == '\n' || c == '\r') return false;
    if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) return false;
    if (c != '\\') {
      // Up to the next character that needs a look of its own (a lead byte E2 may start a
      // line separator; a lead byte always ends the malformed part before it).
      const std::size_t end = std::min(s.find_first_of("\"\\\n\r\xE2", i + 1), s.size());
      units += utf::to_utf16(std::string_view(s).substr(i, end - i));
      i = end;
      continue;
    }
    if (++i >= s.size()) return false;
    const char e = s[i++];
    switch (e) {
      case 'n': units += u'\n'; break;
      case 'r': units += u'\r'; break;
      case 't': units += u'\t'; break;
      case 'b': units += u'\b'; break;
      case 'f': units += u'\f'; break;
      case 'v': units += u'\v'; break;
      case '0': units += u'\0'; break;
      case 'u': {
        if (i + 4 > s.size()) return false;
        units += static_cast<char16_t>(std::stoul(s.substr(i, 4), nullptr, 16));
        i += 4;
        break;
      }
      default: units += static_cast<char16_t>(static_cast<unsigned char>(e));
    }
  }
  return false;
}

}  // namespace

Question parse_question(const std::string& e) {
  Question q;
  std::size_t i = e.find('(');
  if (i == std::string::npos) return q;
  q.function = e.substr(0, i);
  for (char c : q.function) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return q;
  }
  ++i;
  skip_space(e, i);
  if (i < e.size() && e[i] == ')') {
    ++i;
  } else {
    for (;;) {
      skip_space(e, i);
      std::string value;
      if (i < e.size() && e[i] == '"') {
        if (!read_literal(e, i, value)) return q;
      } else {
        while (i < e.size() && (isdigit(static_cast<unsigned char>(e[i])) || e[i] == '-')) value += e[i++];
        if (value.empty()) return q;
      }
      q.args.push_back(value);
      skip_space(e, i);
      if (i < e.size() && e[i] == ',') {
        ++i;
        continue;
      }
      if (i < e.size() && e[i] == ')') {
        ++i;
        break;
      }
      return q;
    }
  }
  q.well_formed = e.substr(i) == " || ''";
  return q;
}

const char* FakePage::callback(void* context, const char* expression) {
  auto* page = static_cast<FakePage*>(context);
  const std::string e = expression ? expression : "";
  const Question q = parse_question(e);
  std::function<std::string(const Question&)> handler;
  std::string answer;
  {
    std::lock_guard lock(page->mutex_);
    page->expressions_.push_back(e);
    page->changed_.notify_all();
    auto h = page->handlers_.find(q.function);
    if (h != page->handlers_.end()) handler = h->second;
    auto a = page->answers_.find(q.function);
    if (a != page->answers_.end()) answer = a->second;
  }
  if (handler) answer = handler(q);
  std::lock_guard lock(page->mutex_);
  // A page evaluating an expression it cannot parse throws: the launcher answers "".
  page->last_ = q.well_formed ? answer : std::string();
  page->changed_.notify_all();
  return page->last_.c_str();
}

void FakePage::answer(const std::string& function, const std::string& value) {
  std::lock_guard lock(mutex_);
  answers_[function] = value;
}

void FakePage::on(const std::string& function, std::function<std::string(const Question&)> fn) {
  std::lock_guard lock(mutex_);
  handlers_[function] = std::move(fn);
}

std::vector<std::string> FakePage::expressions() {
  std::lock_guard lock(mutex_);
  return expressions_;
}

std::vector<Question> FakePage::questions(const std::string& function) {
  std::vector<Question> out;
  for (const std::string& e : expressions()) {
    Question q = parse_question(e);
    if (function.empty() || q.function == function) out.push_back(q);
  }
  return out;
}

bool FakePage::wait_for(const std::string& function, std::size_t count, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (questions(function).size() >= count) return true;
    std::unique_lock lock(mutex_);
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return questions(function).size() >= count;
}

StderrCapture::StderrCapture() {
  char name[] = "/tmp/zun-stderr-XXXXXX";
  const int fd = mkstemp(name);
  path_ = name;
  fflush(stderr);
  saved_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  unlink(path_.c_str());
}

std::vector<std::string> StderrCapture::lines() {
  std::ifstream in(path_);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("zun: ", 0) == 0) out.push_back(line.substr(5));
  }
  return out;
}

bool StderrCapture::contains(const std::string& line) {
  for (const std::string& l : lines()) {
    if (l == line) return true;
  }
  return false;
}

bool StderrCapture::contains_prefix(const std::string& prefix) {
  for (const std::string& l : lines()) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool StderrCapture::wait_for(const std::string& line, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (contains(line)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return contains(line);
}

}  // namespace zun_test
