/*
 * Provides fixtures for tests of the bridge library: a loopback HTTP server whose routes serve
 * files or synthetic status, large and dripping bodies; a fake page that records every expression,
 * parses it into a Question and answers it; and a capture of fd 2 for log lines.
 * FakePage::callback is the entry point the library calls. It records the expression and wakes
 * waiters before computing the answer, so wait_for and questions see a question while its handler
 * still runs.
 */
#include "zun/helpers.hpp"

#include "common/utf.hpp"
#include "testing/wait.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zun_test {

std::string data_dir() {
  // LAUNCHER_SOURCE_DIR is a macro that must be defined when this file is compiled.
  return std::string(LAUNCHER_SOURCE_DIR) + "/tests/zun/data";
}

HttpServer::HttpServer(const std::string& root) {
  using testing_support::HttpRequest;
  using testing_support::HttpResponse;
  using namespace std::chrono_literals;
  // Each route wraps its response in this lambda, so every answer carries a text/xml Content-Type.
  const auto xml = [](HttpResponse r) {
    r.headers.emplace_back("Content-Type", "text/xml");
    return r;
  };
  // The path suffix after the prefix is the status code, so "/status/404" gives a 404 with body
  // "<error/>".
  const auto status = [xml](const std::string& n) {
    return xml(HttpResponse::text(std::stoi(n), "<error/>"));
  };
  // Reads the named file under root as binary. A name containing ".." or a file that cannot be
  // opened gives 404 "<missing/>".
  const auto file = [xml, root](const std::string& name) {
    std::ifstream in(root + "/" + name, std::ios::binary);
    if (name.find("..") != std::string::npos || !in)
      return xml(HttpResponse::text(404, "<missing/>"));
    std::ostringstream content;
    content << in.rdbuf();
    return xml(HttpResponse::text(200, content.str()));
  };
  // Strips the leading slash, so "/list.xml" reads root + "/list.xml".
  route("/", [file](const HttpRequest& r) { return file(r.path.substr(1)); });
  // substr(8) skips "/status/". The other routes skip their own prefix the same way: 5 for
  // "/big/", 16 for "/endless-status/" and 14 for "/then-endless/".
  route("/status/", [status](const HttpRequest& r) { return status(r.path.substr(8)); });
  route("/big/", [xml](const HttpRequest& r) {
    return xml(HttpResponse::text(200, std::string(std::stoul(r.path.substr(5)), ' ')));
  });
  route("/endless-status/", [xml](const HttpRequest& r) {
    return xml(HttpResponse::dripping(std::stoi(r.path.substr(16)), -1, " ", 50ms));
  });
  route("/drip", [xml](const HttpRequest&) {
    // Announces 1 << 20 bytes but sends one space every 100 ms.
    return xml(HttpResponse::dripping(200, 1 << 20, " ", 100ms));
  });
  // Requests per /then-endless/ target; owned by the route (it may outlive this object's
  // members while the server ends).
  struct Counts {
    std::mutex mutex;
    std::map<std::string, int> seen;
  };
  route("/then-endless/",
        [counts = std::make_shared<Counts>(), xml, status, file](const HttpRequest& r) {
          // For "/then-endless/2/list.xml", rest is "2/list.xml", slash is 1, k is 2 and name is
          // "list.xml". Requests 1 and 2 get the file, and request 3 gets the endless 503.
          const std::string rest = r.path.substr(14);
          const std::size_t slash = rest.find('/');
          int seen = 0;
          {
            std::lock_guard lock(counts->mutex);
            // Counts are keyed by r.target, and the lock makes concurrent requests to one target
            // each see a distinct number.
            seen = ++counts->seen[r.target];
          }
          if (seen > std::stoi(rest.substr(0, slash)))
            return xml(HttpResponse::dripping(503, -1, " ", 50ms));
          const std::string name = rest.substr(slash + 1);
          // A name such as "status/404" is served as that status instead of as a file.
          return name.rfind("status/", 0) == 0 ? status(name.substr(7)) : file(name);
        });
}

namespace {

// Skips only ' ', so a tab or newline stops the parse at the next check.
void skip_space(const std::string& s, std::size_t& i) {
  while (i < s.size() && s[i] == ' ') ++i;
}

// A JavaScript string literal at s[i], read as the page reads it; false when it is not one of
// the literals that the library's writer makes. A JavaScript string is UTF-16: a lone surrogate
// reaches the launcher's UTF-8 answer as U+FFFD.
bool read_literal(const std::string& s, std::size_t& i, std::string& value) {
  std::u16string units;
  if (!utf::read_js_string_literal(s, i, units)) return false;
  value = utf::to_utf8(units);
  return true;
}

}  // namespace

// Worked example: "f('a', -3) || ''" gives function "f", args {"a", "-3"} and well_formed true.
// Any early return leaves well_formed false, with whatever function and args were read so far.
Question parse_question(const std::string& e) {
  Question q;
  std::size_t i = e.find('(');
  if (i == std::string::npos) return q;
  q.function = e.substr(0, i);
  for (char c : q.function) {
    // A name with any other character (including an empty name) returns at once, not well formed.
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
      if (i < e.size() && (e[i] == '"' || e[i] == '\'')) {
        if (!read_literal(e, i, value)) return q;
      } else {
        // An unquoted argument is a run of digits and '-'. "1.5" reads "1", then '.' is neither
        // ',' nor ')', so the parse stops.
        while (i < e.size() && (isdigit(static_cast<unsigned char>(e[i])) || e[i] == '-'))
          value += e[i++];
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
  // The whole remainder after ')' must be exactly " || ''"; "f()" alone is not well formed.
  q.well_formed = e.substr(i) == " || ''";
  return q;
}

const char* FakePage::callback(void* context, const char* expression) {
  auto* page = static_cast<FakePage*>(context);
  // A null expression is treated as "".
  const std::string e = expression ? expression : "";
  const Question q = parse_question(e);
  std::function<std::string(const Question&)> handler;
  std::string answer;
  {
    std::lock_guard lock(page->mutex_);
    page->expressions_.push_back(e);
    page->changed_.notify_all();
    auto h = page->handlers_.find(q.function);
    // The handler is copied under the lock and run after releasing it, so a handler may block, for
    // example until a shutdown, without stopping other threads from calling answer, questions or
    // wait_for.
    if (h != page->handlers_.end()) handler = h->second;
    auto a = page->answers_.find(q.function);
    if (a != page->answers_.end()) answer = a->second;
  }
  // A handler replaces any fixed answer. With neither a handler nor a fixed answer, the answer is
  // "".
  if (handler) answer = handler(q);
  std::lock_guard lock(page->mutex_);
  // A page evaluating an expression it cannot parse throws: the launcher answers "".
  page->last_ = q.well_formed ? answer : std::string();
  page->changed_.notify_all();
  // The pointer stays valid until the next callback overwrites last_.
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
  // Each call re-parses every recorded expression. An empty function selects them all.
  for (const std::string& e : expressions()) {
    Question q = parse_question(e);
    if (function.empty() || q.function == function) out.push_back(q);
  }
  return out;
}

bool FakePage::wait_for(const std::string& function, std::size_t count, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() +
                        testing_support::scaled(std::chrono::milliseconds(timeout_ms));
  for (;;) {
    // questions() takes mutex_ itself, so the count is checked before locking here, because
    // std::mutex is not recursive.
    if (questions(function).size() >= count) return true;
    std::unique_lock lock(mutex_);
    // Each notify from callback re-runs the count. At the scaled deadline, one last count decides
    // the result.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return questions(function).size() >= count;
}

StderrCapture::StderrCapture() {
  char name[] = "/tmp/zun-stderr-XXXXXX";
  const int fd = mkstemp(name);
  path_ = name;
  // Flushes stdio's buffer first, so output written before the redirect does not land in the file.
  fflush(stderr);
  saved_ = dup(2);
  // After dup2, fd 2 refers to the temporary file, and the original descriptor is no longer
  // needed.
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  // Flushes pending stderr into the file before fd 2 is restored from saved_. The file is then
  // unlinked.
  fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  unlink(path_.c_str());
}

std::vector<std::string> StderrCapture::lines() {
  // Reopens the file on each call, so it sees everything written up to now.
  std::ifstream in(path_);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // Keeps only lines starting with "zun: " and drops those five characters.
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
  // Polls the file every 20 ms until the line appears or timeout_ms passes.
  return testing_support::wait_until([&] { return contains(line); },
                                     std::chrono::milliseconds(timeout_ms),
                                     std::chrono::milliseconds(20));
}

}  // namespace zun_test
