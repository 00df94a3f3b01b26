// Helpers shared by the fuzz targets: a reader that takes typed pieces off the front of the
// fuzzer's bytes, an in-memory file with a path (for readers that take a path) and a private
// scratch folder (for writers that need a target file).
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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
      const ssize_t n = ::pwrite(fd_, content.data() + done, content.size() - done,
                                 static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

// A private folder under the temporary folder, removed at exit. Also caps the size of any file
// the process writes (output of a decompression bomb fails its write instead of filling the
// disk).
class ScratchDir {
 public:
  explicit ScratchDir(std::uintmax_t max_file_bytes = 16u << 20) {
    std::string templ = (std::filesystem::temp_directory_path() / "launcher-fuzz.XXXXXX").string();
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

}  // namespace fuzz
