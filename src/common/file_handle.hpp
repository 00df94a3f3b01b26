// The file handle and exact I/O: one owned descriptor, reads and writes of an exact length, the
// open by plain path with CreateFileW's access and disposition, and parent folders by plain path.
//
// Thread rules: a FileHandle belongs to one thread at a time; the free functions may run on any
// thread at once. Failures are error values (common/error.hpp), never exceptions.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace common {

// Owns one file descriptor (invalid: -1) and closes it when destroyed. Moved, never copied.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept;
  void close() noexcept;

  // Reads exactly n bytes. A read error stores its value (system category) in ec and returns
  // false; end of file before n bytes returns false and leaves ec untouched. n == 0 is true.
  bool read_exactly(void* buffer, std::size_t n, boost::system::error_code& ec);

  // Writes all n bytes. A write error stores its value in ec and returns false; a write that
  // makes no progress returns false and leaves ec untouched. n == 0 is true.
  bool write_all(const void* buffer, std::size_t n, boost::system::error_code& ec);

 private:
  int fd_ = -1;
};

// What the caller wants of the file (CreateFileW's desired access).
enum FileAccess : unsigned { access_read = 1, access_write = 2, access_read_write = 3 };

// CreateFileW's creation dispositions.
enum class Disposition {
  create_new,         // fail if it exists
  create_always,      // create or truncate
  open_existing,      // fail if missing
  open_always,        // open or create
  truncate_existing,  // fail if missing, else truncate
};

// The open(2) flags for access and disposition, O_CLOEXEC included.
int open_flags(unsigned access, Disposition disposition);

// Opens a file (O_CLOEXEC); on failure ec holds the Windows value and the handle is invalid.
// `mode` is used when the file is created.
FileHandle open_file(const std::filesystem::path& path, unsigned access, Disposition disposition,
                     boost::system::error_code& ec, unsigned mode = 0644);

// Creates every folder above the file named by path ("/" and "\" both separate). Returns
// std::nullopt on success, or the step name "dir.create" with ec set.
std::optional<std::string> create_parent_directories(const std::filesystem::path& path,
                                                     boost::system::error_code& ec);

}  // namespace common
