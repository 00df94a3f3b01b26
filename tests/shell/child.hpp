// A child process for the shell tests: started with an argument vector, its stdout read line by
// line through a pipe, its exit status collected. Every wait is bounded.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace shell_test {

class Child {
 public:
  // extra_env entries ("NAME=value") replace inherited ones. Without capture_output the child
  // writes to this process's stdout (read_line then gives "").
  explicit Child(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                 bool capture_output = true);
  ~Child();  // kills and reaps the process if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of stdout without its line feed; "" on end of output or after max_ms.
  std::string read_line(int max_ms = 20000);
  // The exit code, or -1 when it did not exit within max_ms (or died by a signal).
  int wait(int max_ms = 20000);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
};

// Held while a test uses something the whole display shares, so that two such tests (separate
// processes under ctest -j) never overlap: "pointer" while a test presses and moves the mouse,
// "tray" while a test runs an XEmbed tray or needs the display to have none.
class PointerLock {
 public:
  explicit PointerLock(const char* what = "pointer");
  ~PointerLock();
  PointerLock(const PointerLock&) = delete;
  PointerLock& operator=(const PointerLock&) = delete;

 private:
  int fd_ = -1;
};

// True when pid names no process any more (reaped by someone or never existed).
bool process_gone(pid_t pid);

}  // namespace shell_test
