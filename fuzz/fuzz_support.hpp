// Helpers shared by the fuzz targets: a reader that takes typed pieces off the front of the
// fuzzer's bytes, an in-memory file with a path (for readers that take a path), a private
// scratch folder (for writers that need a target file) and a tally of the outcomes a target
// must reach.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace fuzz {

// Takes pieces off the front of the input; a piece past the end reads as zeros / empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : bytes_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t u8() {
    if (bytes_.empty()) return 0;
    const auto v = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
  // The next n bytes (fewer when the input ends first).
  std::string_view bytes(std::size_t n) {
    const std::string_view piece = bytes_.substr(0, n);
    bytes_.remove_prefix(piece.size());
    return piece;
  }
  // Up to the next NUL byte (consumed), or the rest.
  std::string_view until_nul() {
    const std::size_t nul = bytes_.find('\0');
    const std::string_view piece = bytes_.substr(0, nul);
    bytes_.remove_prefix(nul == std::string_view::npos ? bytes_.size() : nul + 1);
    return piece;
  }
  std::string_view rest() {
    const std::string_view piece = bytes_;
    bytes_ = {};
    return piece;
  }
  bool empty() const { return bytes_.empty(); }
  std::size_t left() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// A file that lives in memory only; its path (/proc/self/fd/N) opens it again like a file on
// disk. One per target process, rewritten for every input.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("fuzz-input", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::filesystem::path& write(std::string_view content) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n =
          ::pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

// A private folder, removed at exit: in /dev/shm when it is a roomy tmpfs (the patcher flushes
// every file it writes, which costs milliseconds per file on a real disk), else under the
// temporary folder. Also caps the size of any file the process writes (output of a
// decompression bomb fails its write instead of filling the disk).
class ScratchDir {
 public:
  explicit ScratchDir(std::uintmax_t max_file_bytes = 16u << 20) {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    struct statvfs st {};
    if (::access("/dev/shm", W_OK) == 0 && ::statvfs("/dev/shm", &st) == 0 &&
        static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize >= (1ull << 30))
      base = "/dev/shm";
    std::string templ = (base / "launcher-fuzz.XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    path_ = templ;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > max_file_bytes) {
      limit.rlim_cur = max_file_bytes;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// How often each outcome a target counts (by name: passed or failed) occurred. A target whose
// checks bite on both sides of its parser (success: the promised size; failure: the step
// convention, the target left alone) counts both, and the replay program asks after its series
// of mutations whether each side was reached often enough to matter (LauncherFuzzReplayCheck
// below): a parser that refuses everything, or accepts everything, fails it.
class Outcomes {
 public:
  void count(const std::string& what, bool passed) {
    ++(passed ? tally_[what].passed : tally_[what].failed);
  }
  // The least share of its runs, in percent, that outcome `what` must pass and fail: 1 and 10
  // unless set here.
  void require(const std::string& what, long passed_percent, long failed_percent) {
    tally_[what].passed_percent = passed_percent;
    tally_[what].failed_percent = failed_percent;
  }

  // 0 when every counted outcome passed and failed in at least its shares of its runs; else
  // prints which did not and returns 1.
  int check() const {
    int status = 0;
    for (const auto& [what, t] : tally_) {
      const long runs = t.passed + t.failed;
      if (t.passed * 100 < runs * t.passed_percent || t.failed * 100 < runs * t.failed_percent) {
        std::fprintf(stderr,
                     "%s: %ld passed, %ld failed; the mutations must reach at least %ld%% and "
                     "%ld%% of each\n",
                     what.c_str(), t.passed, t.failed, t.passed_percent, t.failed_percent);
        status = 1;
      }
    }
    return status;
  }

 private:
  struct Tally {
    long passed = 0;
    long failed = 0;
    long passed_percent = 1;
    long failed_percent = 10;
  };
  std::map<std::string, Tally> tally_;
};

// The outcomes of this program's target (one target per program).
inline Outcomes& outcomes() {
  static Outcomes all;
  return all;
}

}  // namespace fuzz

// Asked by the replay program (replay_main.cpp) after its series of mutations: nonzero fails it.
// Defined here, so that every target has it: each target is one source file, the only one of
// its program to include this header. libFuzzer programs never call it.
extern "C" int LauncherFuzzReplayCheck();
extern "C" int LauncherFuzzReplayCheck() {
  return fuzz::outcomes().check();
}
