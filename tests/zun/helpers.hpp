// Test helpers for the bridge library: an HTTP server on 127.0.0.1 serving the server-list
// documents, a stand-in for the launcher's page that reads the library's questions, and a
// capture of the library's log lines.
#pragma once

#include "zun/zun.h"
#include "testing/http_server.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zun_test {

// The loopback HTTP server (tests/testing) serving the server-list documents of root (404
// "<missing/>" for others), with these paths too (every answer is text/xml):
//   /status/<n>                status n with a short body
//   /big/<n>                   200 with n bytes of XML-ish filler
//   /endless-status/<n>        status n with a body that never ends (a byte every 50 ms)
//   /drip                      200 with a length of 1 MB, then a byte every 100 ms
//   /then-endless/<k>/<file>   the file for the first k requests of this target, then like
//                              /endless-status/503
class HttpServer : public testing_support::HttpServer {
 public:
  explicit HttpServer(const std::string& root);
};

// One parsed page question: function name and argument values (numbers as written, string
// literals decoded).
struct Question {
  std::string function;
  std::vector<std::string> args;
  bool well_formed = false;
};

// Reads "name(arg,...) || ''" as a page would evaluate it: string literals by the JavaScript
// rules (escapes decoded), anything else as the raw token. well_formed is false when the
// expression is not exactly one call of that form.
Question parse_question(const std::string& expression);

// A page that answers questions by function name. Thread-safe; answers stay valid until the next
// question, as the launcher's do.
class FakePage {
 public:
  static const char* callback(void* context, const char* expression);

  void answer(const std::string& function, const std::string& value);
  // Computes the answer from the question; overrides fixed answers.
  void on(const std::string& function, std::function<std::string(const Question&)> fn);
  std::vector<std::string> expressions();
  std::vector<Question> questions(const std::string& function = {});
  // Waits (bounded) until a question of `function` has been asked `count` times.
  bool wait_for(const std::string& function, std::size_t count = 1, int timeout_ms = 15000);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, std::function<std::string(const Question&)>> handlers_;
  std::vector<std::string> expressions_;
  std::string last_;
};

// Lines the library logged (without prefix), collected through zun::set_log_sink (core tests)
// or by reading fd 2 redirected to a file (tests of the loaded library).
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::vector<std::string> lines();  // the "zun: " lines, prefix removed
  bool contains(const std::string& line);
  bool contains_prefix(const std::string& prefix);
  bool wait_for(const std::string& line, int timeout_ms = 15000);

 private:
  int saved_ = -1;
  std::string path_;
};

std::string data_dir();

}  // namespace zun_test
