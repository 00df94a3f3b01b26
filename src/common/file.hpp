// File helpers shared by everything that writes game files: the open that moves a busy file
// aside, exact reads and writes, parent folders.
//
// Thread-safe: every function may run on any thread at once.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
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
enum file_access : unsigned { access_read = 1, access_write = 2, access_read_write = 3 };

// CreateFileW's creation dispositions.
enum class Disposition {
  create_new,         // fail if it exists
  create_always,      // create or truncate
  open_existing,      // fail if missing
  open_always,        // open or create
  truncate_existing,  // fail if missing, else truncate
};

// Opens a file (O_CLOEXEC); on failure ec holds the Windows value and the handle is invalid.
// `mode` is used when the file is created.
FileHandle open_file(const std::filesystem::path& path, unsigned access, Disposition disposition,
                     boost::system::error_code& ec, unsigned mode = 0644);

// Opens like open_file. When write access is asked for and the file exists but cannot be opened
// for writing (ETXTBSY: a running program; EACCES/EPERM: read-only), the file is moved into the
// deleteme folder as "<tick>-<pid>-<counter>.~tmp", its content copied back to the path unless
// the disposition is create_always, and the open is tried once more. Reads never move anything;
// a missing file or folder fails with the first attempt's error and creates no deleteme folder.
FileHandle create_file_move_aside(const std::filesystem::path& path, unsigned access,
                                  Disposition disposition, boost::system::error_code& ec,
                                  unsigned mode = 0644);

// Moves `path` into the deleteme folder under a fresh name (no copy back). Returns the new
// name, or an empty path with ec set. Used where the caller replaces the file by rename.
std::filesystem::path move_aside(const std::filesystem::path& path, boost::system::error_code& ec);

// Creates every folder above the file named by path ("/" and "\" both separate). Returns
// std::nullopt on success, or the step name "dir.create" with ec set.
std::optional<std::string> create_parent_directories(const std::filesystem::path& path,
                                                     boost::system::error_code& ec);

// The launcher executable's folder (from /proc/self/exe), fixed at first use.
const std::filesystem::path& executable_dir();

// The game root: what set_game_root gave (the launcher sets it at start from its rule, see
// common::choose_game_root), else the parent of the executable's folder.
std::filesystem::path game_root();
void set_game_root(const std::filesystem::path& root);

// executable_dir()/"deleteme". Tests may redirect it before the first move-aside.
std::filesystem::path deleteme_dir();
void set_deleteme_dir(const std::filesystem::path& dir);

// Resolves a page path (relative to root, "/" or "\" separated) to a path inside root.
// Absolute paths (a leading "/" or "\", or a drive such as "C:") and ".." that would leave
// root are refused with win_bad_pathname (161); an empty path fails with win_path_not_found (3).
// Nothing on disk is touched.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root,
                                                    const std::string& page_path,
                                                    boost::system::error_code& ec);

// A file written under a temporary name beside its target and renamed over the target by
// commit(), so a failure or a crash leaves the old content whole. Not committed → removed.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { discard(); }

  // Creates the temporary file (mode 0600 until commit) in target's folder.
  bool open(const std::filesystem::path& target, boost::system::error_code& ec);
  FileHandle& handle() { return file_; }
  const std::filesystem::path& temp_path() const { return temp_; }
  // Flushes the data to disk, gives the file the target's permission bits (0644 for a new
  // target) and renames it over the target. The handle is closed either way.
  bool commit(boost::system::error_code& ec);
  // Closes and removes the temporary file; nothing happens once committed.
  void discard() noexcept;

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  FileHandle file_;
};

// Writes data to a temporary file in path's folder and renames it over path when complete, so a
// failure leaves the old content whole (a running program as target is replaced too: rename does
// not care). Returns false with
// ec set on failure (the temporary file is removed).
bool write_file_atomic(const std::filesystem::path& path, const void* data, std::size_t n,
                       boost::system::error_code& ec);

}  // namespace common
