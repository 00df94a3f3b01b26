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
enum FileAccess : unsigned { access_read = 1, access_write = 2, access_read_write = 3 };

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

// ---- Paths beneath the game root ----
//
// Every writer reaches its file through an open descriptor of the game root: the kernel resolves
// the relative path beneath it (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so a ".."
// or a symbolic link that would lead outside the root fails with value 161 (win_bad_pathname)
// whenever it is met, with no window between a check and the use. Symbolic links that stay
// inside the root are followed. `rel` is always relative to the root, as
// resolve_inside(std::filesystem::path(), page_path, ec) gives it.

// The root folder held open (O_PATH | O_DIRECTORY); links in root's own path are followed.
FileHandle open_root(const std::filesystem::path& root, boost::system::error_code& ec);

// Opens rel beneath root_fd with the open(2) flags (O_CLOEXEC added). An empty rel is the root.
FileHandle open_beneath(int root_fd, const std::filesystem::path& rel, int flags,
                        boost::system::error_code& ec, unsigned mode = 0644);

// The folder holding rel's last component, opened beneath root_fd, and that component's name
// (empty when rel names the root itself).
struct BeneathEntry {
  FileHandle dir;
  std::string name;
};
std::optional<BeneathEntry> open_parent_beneath(int root_fd, const std::filesystem::path& rel,
                                                boost::system::error_code& ec);

// Creates every folder above rel's last component beneath root_fd, and rel itself too when
// include_last. Returns std::nullopt, or "dir.create" with ec set.
std::optional<std::string> create_directories_beneath(int root_fd, const std::filesystem::path& rel,
                                                      bool include_last,
                                                      boost::system::error_code& ec);

// create_file_move_aside for rel beneath root_fd: the open, the move into the deleteme folder
// and the copy back all stay beneath the root.
FileHandle create_file_move_aside_beneath(int root_fd, const std::filesystem::path& rel,
                                          unsigned access, Disposition disposition,
                                          boost::system::error_code& ec, unsigned mode = 0644);

// ---- Whole-file replacement ----

// The temporary name of an atomic write: ".~" + the writer's pid (10 digits) + "-" + a tag of
// that process (8 hex digits) + "-" + a sequence number (8 hex digits) + ".tmp", 34 bytes
// whatever the target's name.
std::string atomic_temp_name(std::uint32_t pid, std::uint32_t tag, std::uint32_t sequence);
constexpr std::size_t kAtomicTempNameLength = 34;

// Removes from the folder dir_fd every temporary file of an atomic write whose writer is gone
// (no process of its pid, or this process's pid with another tag: a dead process whose pid was
// reused). The names earlier versions used, "." + target + "." + pid + "-" + sequence + "-" +
// random + ".tmp" (all three decimal), go the same way once no process has their pid (this
// process's own pid included: it never wrote them). Returns how many were removed. Files of
// living writers are left alone.
std::size_t remove_stale_temporaries(int dir_fd);

// A file written under a temporary name beside its target and renamed over the target by
// commit() (file fsync, rename, folder fsync), so a failure or a crash leaves the old content
// whole. Not committed → removed. Opening also removes the temporaries that dead writers left in
// that folder (once per folder and process).
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { discard(); }

  // Creates the temporary file (mode 0600 until commit) in target's folder, reached by path
  // (symbolic links followed).
  bool open(const std::filesystem::path& target, boost::system::error_code& ec);
  // The same for rel beneath root_fd: the folder is opened beneath the root (161 for a way out)
  // and the rename replaces the name in that folder. A folder as target fails with EISDIR's
  // value (5).
  bool open_beneath(int root_fd, const std::filesystem::path& rel, boost::system::error_code& ec);
  FileHandle& handle() { return file_; }
  // The temporary file's name inside the target's folder.
  const std::string& temp_name() const { return temp_; }
  // Flushes the data to disk, gives the file the target's permission bits (0644 for a new
  // target), renames it over the target and flushes the folder. The handle is closed either way.
  bool commit(boost::system::error_code& ec);
  // Closes and removes the temporary file; nothing happens once committed.
  void discard() noexcept;

 private:
  bool open_in(FileHandle dir, std::string name, const std::filesystem::path& shown,
               boost::system::error_code& ec);

  FileHandle dir_;
  std::string name_;
  std::filesystem::path shown_;  // the target as errors name it
  std::string temp_;
  FileHandle file_;
};

// Writes data to a temporary file in path's folder and renames it over path when complete, so a
// failure leaves the old content whole (a running program as target is replaced too: rename does
// not care). Returns false with
// ec set on failure (the temporary file is removed).
bool write_file_atomic(const std::filesystem::path& path, const void* data, std::size_t n,
                       boost::system::error_code& ec);

// write_file_atomic for rel beneath root_fd (AtomicFile::open_beneath).
bool write_file_atomic_beneath(int root_fd, const std::filesystem::path& rel, const void* data,
                               std::size_t n, boost::system::error_code& ec);

}  // namespace common
