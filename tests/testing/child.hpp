// Child processes for the tests: one that runs beside the test (its stdout read line by line
// through a pipe, its exit status collected, every wait bounded) and one run to its end with its
// output captured; and the locks tests take around what the whole display shares.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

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
  // The process id; it stays valid (not reaped) until wait returned its status.
  pid_t pid() const { return pid_; }
  // The next line of stdout without its line feed; "" on end of output or after max_ms.
  std::string read_line(int max_ms = 20000);
  // The exit code, or -1 when it did not exit within max_ms (or died by a signal).
  int wait(int max_ms = 20000);
  // The status as waitpid gives it, or nothing when the process did not end within max_ms.
  std::optional<int> wait_status(int max_ms = 20000);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
};

// A copy of /bin/sleep at `file` (with mode `perms`), running for the test as a game does: while
// it runs, the kernel refuses to open its file for writing (ETXTBSY), so a writer must move the
// file aside. Killed and reaped when the object goes.
class BusyProgram {
 public:
  explicit BusyProgram(const std::filesystem::path& file,
                       std::filesystem::perms perms = std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_read |
                                                      std::filesystem::perms::others_exec);
  // It started and its file refused writing.
  bool busy() const { return busy_; }
  // It has not ended (checked now).
  bool running();
  pid_t pid() const { return child_.pid(); }

 private:
  static std::vector<std::string> install(const std::filesystem::path& file,
                                          std::filesystem::perms perms);
  Child child_;
  bool busy_ = false;
  bool ended_ = false;
};

// A child process that maps `file` (shared, read-only) as a running program maps a library it
// has loaded, and reads the mapping through when asked. A writer that truncated the file in place
// would kill it with SIGBUS on that read (Linux refuses writing only to a running main
// executable, never to a mapped library). Killed and reaped when the object goes.
class MappedReader {
 public:
  explicit MappedReader(const std::filesystem::path& file);
  ~MappedReader();
  MappedReader(const MappedReader&) = delete;
  MappedReader& operator=(const MappedReader&) = delete;

  // The child runs and has the file mapped.
  bool mapped() const { return mapped_; }
  // The bytes the mapping holds now, read by the child byte by byte; "died by signal N" when the
  // child died on the way (SIGBUS: the file was cut under it). Once only.
  std::string read_all();

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int out_ = -1;
  bool mapped_ = false;
};

struct RunResult {
  int exit_code = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program (found on PATH when argv[0] has no "/") to its end, with stdout and stderr
// captured and stdin from /dev/null. With `terminal`, stderr is a pseudo-terminal instead (its
// output is still captured). Throws std::runtime_error when the program cannot start.
RunResult run(const std::vector<std::string>& argv, bool terminal = false);

// The id of a process that has ended and been reaped (so nothing has it, until the system hands
// it out again); -1 when none could be started.
pid_t ended_pid();

// The output of `sh -c command` (stderr stays the test's own), "" when it cannot run.
std::string shell_output(const std::string& command);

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

}  // namespace testing_support
