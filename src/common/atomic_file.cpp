#include "common/atomic_file.hpp"

#include "common/beneath.hpp"
#include "common/error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

namespace common {
namespace fs = std::filesystem;

namespace {

// The folders most recently swept for stale temporaries by this process, by device and inode.
// Each is held open, so its inode number cannot pass to a new folder while it is listed; a
// folder that drops off the list is merely swept again at its next write.
constexpr std::size_t kSweptFolders = 64;
std::mutex g_swept_mutex;
std::deque<std::pair<std::pair<dev_t, ino_t>, FileHandle>> g_swept;

// This process's tag in temporary names: random, so a dead process whose pid this one reuses
// is told apart from this one.
std::uint32_t process_tag() {
  static const std::uint32_t tag = [] {
    std::random_device random;
    return static_cast<std::uint32_t>(random());
  }();
  return tag;
}

bool parse_hex(std::string_view text, std::uint32_t& out) {
  out = 0;
  for (char c : text) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else
      return false;
    out = out * 16 + digit;
  }
  return true;
}

// The writer of a temporary name: pid and tag, or false for any other name.
bool parse_temp_name(std::string_view name, std::uint32_t& pid, std::uint32_t& tag) {
  if (name.size() != kAtomicTempNameLength || name.substr(0, 2) != ".~" || name[12] != '-' ||
      name[21] != '-' || name.substr(30) != ".tmp")
    return false;
  std::uint64_t value = 0;
  for (char c : name.substr(2, 10)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > 0x7FFFFFFF) return false;
  pid = static_cast<std::uint32_t>(value);
  std::uint32_t sequence = 0;
  return parse_hex(name.substr(13, 8), tag) && parse_hex(name.substr(22, 8), sequence);
}

// A decimal number as std::to_string writes it (no sign, no leading zero), at most max.
bool parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  out = 0;
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out <= max;
}

// The writer's pid of a temporary name that earlier versions gave their atomic writes,
// "." + target name + "." + pid + "-" + sequence + "-" + random (below 2^24) + ".tmp", or false
// for any other name.
bool parse_earlier_temp_name(std::string_view name, std::uint32_t& pid) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 2 + kSuffix.size() || name[0] != '.' ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return false;
  std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  const std::size_t random_dash = rest.rfind('-');
  if (random_dash == std::string_view::npos) return false;
  const std::size_t sequence_dash = rest.rfind('-', random_dash == 0 ? 0 : random_dash - 1);
  if (sequence_dash == std::string_view::npos || sequence_dash == random_dash) return false;
  const std::size_t pid_dot = rest.rfind('.', sequence_dash == 0 ? 0 : sequence_dash - 1);
  // The target's name between the two dots is not empty.
  if (pid_dot == std::string_view::npos || pid_dot < 2) return false;
  std::uint64_t value = 0;
  std::uint64_t sequence = 0;
  std::uint64_t random = 0;
  if (!parse_decimal(rest.substr(random_dash + 1), 0xFFFFFF, random) ||
      !parse_decimal(rest.substr(sequence_dash + 1, random_dash - sequence_dash - 1), 0xFFFFFFFF,
                     sequence) ||
      sequence == 0 ||
      !parse_decimal(rest.substr(pid_dot + 1, sequence_dash - pid_dot - 1), 0x7FFFFFFF, value) ||
      value == 0)
    return false;
  pid = static_cast<std::uint32_t>(value);
  return true;
}

// An earlier version's writer is gone when no process has its pid; this process writes only the
// current names, so its own pid on such a name is a dead process's that this one reuses.
bool earlier_writer_gone(std::uint32_t pid) {
  if (pid == static_cast<std::uint32_t>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Takes the write lock on a temporary's whole file. The lock belongs to the open file description
// (an OFD lock), so it holds against every other opening, in this process too, and across pid
// namespaces; it goes when the writer closes the file or dies.
bool lock_temporary(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether no writer holds the temporary `name` in dir_fd: its lock can be taken. The file stays
// locked by `held` until the caller has removed it.
bool unheld(int dir_fd, const char* name, FileHandle& held) {
  held = FileHandle(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!held) return false;
  struct stat st {};
  if (::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(held.get(), F_OFD_SETLK, &lock) == 0;
}

}  // namespace

void sweep_stale_temporaries_once(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return;
  const std::pair<dev_t, ino_t> key(st.st_dev, st.st_ino);
  {
    std::lock_guard<std::mutex> lock(g_swept_mutex);
    for (const auto& entry : g_swept) {
      if (entry.first == key) return;
    }
    g_swept.emplace_back(key, FileHandle(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)));
    if (g_swept.size() > kSweptFolders) g_swept.pop_front();
  }
  remove_stale_temporaries(dir_fd);
}

std::string atomic_temp_name(std::uint32_t pid, std::uint32_t tag, std::uint32_t sequence) {
  char text[kAtomicTempNameLength + 1];
  std::snprintf(text, sizeof text, ".~%010u-%08x-%08x.tmp", pid, tag, sequence);
  return text;
}

std::size_t remove_stale_temporaries(int dir_fd) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    std::uint32_t pid = 0;
    std::uint32_t tag = 0;
    if (parse_temp_name(entry->d_name, pid, tag) ||
        (parse_earlier_temp_name(entry->d_name, pid) && earlier_writer_gone(pid)))
      candidates.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const auto& name : candidates) {
    // Only a file nobody holds goes: a writer keeps its temporary locked until the rename.
    FileHandle held;
    if (unheld(dir_fd, name.c_str(), held) && ::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

namespace {

// Creates the temporary file `name` in dir_fd, locked (lock_temporary) before any sweep can see
// it: made unnamed (O_TMPFILE), locked, then linked under its name. Where the filesystem has no
// unnamed files (or /proc is missing), it is created by name and locked at once. -1 with errno
// set on failure (EEXIST: the name is taken).
int create_locked(int dir_fd, const std::string& name) {
  FileHandle file(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file && lock_temporary(file.get())) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return file.release();
    if (errno == EEXIST) return -1;
  }
  file = FileHandle(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return -1;
  lock_temporary(file.get());
  return file.release();
}

}  // namespace

bool AtomicFile::open(const fs::path& target, boost::system::error_code& ec) {
  discard();
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    ec = system_error_code(err == ENOENT ? ENOTDIR : err, folder);
    return false;
  }
  return open_in(std::move(dir), target.filename().string(), target, ec);
}

bool AtomicFile::open_beneath(int root_fd, const fs::path& rel, boost::system::error_code& ec) {
  discard();
  auto entry = open_parent_beneath(root_fd, rel, ec);
  if (!entry) return false;
  return open_in(std::move(entry->dir), std::move(entry->name), rel, ec);
}

bool AtomicFile::open_at(int dir_fd, const std::string& name, boost::system::error_code& ec) {
  discard();
  FileHandle dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) {
    ec = system_error_code(errno);
    return false;
  }
  return open_in(std::move(dir), name, name, ec);
}

bool AtomicFile::open_in(FileHandle dir, std::string name, const fs::path& shown,
                         boost::system::error_code& ec) {
  struct stat st {};
  const bool exists = !name.empty() && ::fstatat(dir.get(), name.c_str(), &st, 0) == 0;
  if (name.empty() || (exists && S_ISDIR(st.st_mode))) {
    ec = system_error_code(EISDIR);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    ec = win_error_code(win_cant_access_file);
    return false;
  }
  sweep_stale_temporaries_once(dir.get());
  static std::atomic<std::uint32_t> sequence{0};
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = atomic_temp_name(pid, process_tag(), ++sequence);
    const int fd = create_locked(dir.get(), candidate);
    if (fd >= 0) {
      file_ = FileHandle(fd);
      dir_ = std::move(dir);
      name_ = std::move(name);
      shown_ = shown;
      temp_ = std::move(candidate);
      ec.clear();
      return true;
    }
    if (errno != EEXIST) {
      ec = system_error_code(errno);
      return false;
    }
  }
  ec = win_error_code(win_file_exists);
  return false;
}

bool AtomicFile::commit(boost::system::error_code& ec) {
  if (!file_) {
    ec = win_error_code(win_invalid_handle);
    return false;
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::fstatat(dir_.get(), name_.c_str(), &st, 0) == 0) mode = st.st_mode & 07777;
  if (::fchmod(file_.get(), mode) != 0 || ::fsync(file_.get()) != 0) {
    ec = system_error_code(errno);
    discard();
    return false;
  }
  // The file stays open (and its temporary locked against sweeps) until it has its name.
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) {
    ec = system_error_code(errno, shown_);
    discard();
    return false;
  }
  file_.close();
  temp_.clear();
  ::fsync(dir_.get());  // the rename itself reaches the disk
  dir_.close();
  ec.clear();
  return true;
}

void AtomicFile::discard() noexcept {
  file_.close();
  if (!temp_.empty()) {
    ::unlinkat(dir_.get(), temp_.c_str(), 0);
    temp_.clear();
  }
  dir_.close();
}

bool write_file_atomic(const fs::path& path, const void* data, std::size_t n,
                       boost::system::error_code& ec) {
  AtomicFile file;
  if (!file.open(path, ec)) return false;
  if (!file.handle().write_all(data, n, ec)) {
    if (!ec) ec = win_error_code(win_write_fault);
    return false;
  }
  return file.commit(ec);
}

bool write_file_atomic_beneath(int root_fd, const fs::path& rel, const void* data, std::size_t n,
                               boost::system::error_code& ec) {
  AtomicFile file;
  if (!file.open_beneath(root_fd, rel, ec)) return false;
  if (!file.handle().write_all(data, n, ec)) {
    if (!ec) ec = win_error_code(win_write_fault);
    return false;
  }
  return file.commit(ec);
}

namespace {

// Commits the empty temporary file of an opened AtomicFile and hands back a second descriptor of
// it, still open for writing.
FileHandle commit_empty(AtomicFile& file, boost::system::error_code& ec) {
  FileHandle kept(::fcntl(file.handle().get(), F_DUPFD_CLOEXEC, 0));
  if (!kept) {
    ec = system_error_code(errno);
    return FileHandle();
  }
  if (!file.commit(ec)) return FileHandle();
  return kept;
}

}  // namespace

FileHandle replace_with_new_file(const fs::path& path, boost::system::error_code& ec) {
  AtomicFile file;
  if (!file.open(path, ec)) return FileHandle();
  return commit_empty(file, ec);
}

FileHandle replace_with_new_file_beneath(int root_fd, const fs::path& rel,
                                         boost::system::error_code& ec) {
  AtomicFile file;
  if (!file.open_beneath(root_fd, rel, ec)) return FileHandle();
  return commit_empty(file, ec);
}

}  // namespace common
