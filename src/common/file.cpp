#include "common/file.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace common {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint32_t> g_move_counter{0};

std::mutex g_deleteme_mutex;
fs::path g_deleteme_dir;  // empty until first use or set_deleteme_dir
fs::path g_game_root;     // empty: the parent of the executable's folder

int open_flags(unsigned access, Disposition disposition) {
  int flags = O_CLOEXEC;
  const bool write = (access & access_write) != 0;
  const bool read = (access & access_read) != 0;
  flags |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  switch (disposition) {
    case Disposition::create_new:
      flags |= O_CREAT | O_EXCL;
      break;
    case Disposition::create_always:
      flags |= O_CREAT | (write ? O_TRUNC : 0);
      break;
    case Disposition::open_existing:
      break;
    case Disposition::open_always:
      flags |= O_CREAT;
      break;
    case Disposition::truncate_existing:
      flags |= write ? O_TRUNC : 0;
      break;
  }
  return flags;
}

// Copies the content of from into a new file `name` in the folder dir_fd (AT_FDCWD: name is a
// path), with the permission bits of from plus owner-write, so the copy can be opened for writing.
bool copy_back(const fs::path& from, int dir_fd, const char* name, mode_t mode) {
  FileHandle in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  FileHandle out(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return false;
  std::vector<char> buffer(1 << 16);
  boost::system::error_code ec;
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (!out.write_all(buffer.data(), static_cast<std::size_t>(got), ec)) return false;
  }
  return ::fchmod(out.get(), (mode & 07777) | S_IWUSR) == 0;
}

constexpr std::uint64_t kResolveBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// openat2 beneath dir_fd (glibc has no wrapper). EAGAIN (a rename raced with the lookup) is
// tried again a few times.
int openat2_beneath(int dir_fd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = kResolveBeneath;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno != EAGAIN && errno != EINTR) || attempt >= 64) return -1;
  }
}

std::string rel_text(const fs::path& rel) { return rel.empty() ? std::string(".") : rel.string(); }

// The error value of a failed lookup beneath root_fd: a way out of the root is 161; a missing
// entry is "file not found" when its folder exists, else "path not found".
boost::system::error_code beneath_error(int err, int root_fd, const fs::path& rel) {
  if (err == EXDEV) return win_error_code(win_bad_pathname);
  if (err == ENOENT) {
    const fs::path parent = rel.parent_path();
    const int fd = openat2_beneath(root_fd, rel_text(parent).c_str(), O_PATH | O_DIRECTORY, 0);
    if (fd < 0) return win_error_code(win_path_not_found);
    ::close(fd);
    return win_error_code(win_file_not_found);
  }
  return system_error_code(err);
}

// The name a file moved into the deleteme folder gets.
fs::path deleteme_name() {
  const fs::path dir = deleteme_dir();
  ::mkdir(dir.c_str(), 0755);  // usually there already
  const std::uint32_t counter = g_move_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return dir / (std::to_string(tick_count()) + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter) + ".~tmp");
}

// What create_file_move_aside does, over an opener of the file and the folder + name it lives
// in (the folder is opened only when a busy file has to move).
template <class Open, class Locate>
FileHandle open_or_move_aside(const Open& open, const Locate& locate, unsigned access,
                              Disposition disposition, boost::system::error_code& ec,
                              unsigned mode) {
  FileHandle file = open(mode, ec);
  if (file || (access & access_write) == 0) return file;
  const boost::system::error_code first = ec;

  // Only a file that exists but refuses writing is moved: a running program (ETXTBSY → 32) or a
  // read-only file (EACCES, EPERM → 5). A missing file or folder, or a directory, is left alone.
  const bool busy = ec.value() == win_sharing_violation || ec.value() == win_access_denied;
  if (!busy) return file;
  int dir_fd = AT_FDCWD;
  std::string name;
  FileHandle dir;
  if (!locate(dir, name)) {
    ec = first;
    return file;
  }
  if (dir) dir_fd = dir.get();
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    ec = first;
    return file;
  }

  const fs::path moved = deleteme_name();
  const bool was_moved = ::renameat(dir_fd, name.c_str(), AT_FDCWD, moved.c_str()) == 0;
  if (was_moved) {
    if (disposition != Disposition::create_always) {
      // The caller opens the same content it asked for: a fresh copy nobody holds open.
      copy_back(moved, dir_fd, name.c_str(), st.st_mode);
    }
    mode = (st.st_mode & 07777) | S_IWUSR;
  }
  file = open(mode, ec);
  if (file && was_moved && disposition == Disposition::create_always) {
    ::fchmod(file.get(), static_cast<mode_t>(mode));  // keep the old file's bits (a program stays one)
  }
  return file;
}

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
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else return false;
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

bool writer_gone(std::uint32_t pid, std::uint32_t tag) {
  if (pid == static_cast<std::uint32_t>(::getpid())) return tag != process_tag();
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void sweep_once(int dir_fd) {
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

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() { close(); }

int FileHandle::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileHandle::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool FileHandle::read_exactly(void* buffer, std::size_t n, boost::system::error_code& ec) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    const ssize_t got = ::read(fd_, p, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      ec = system_error_code(errno);
      return false;
    }
    if (got == 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool FileHandle::write_all(const void* buffer, std::size_t n, boost::system::error_code& ec) {
  const auto* p = static_cast<const char*>(buffer);
  while (n > 0) {
    const ssize_t put = ::write(fd_, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      ec = system_error_code(errno);
      return false;
    }
    if (put == 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

FileHandle open_file(const fs::path& path, unsigned access, Disposition disposition,
                     boost::system::error_code& ec, unsigned mode) {
  const int fd = ::open(path.c_str(), open_flags(access, disposition), static_cast<mode_t>(mode));
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST && disposition == Disposition::create_new) {
      ec = win_error_code(win_file_exists);
    } else {
      ec = system_error_code(err, path);
    }
    return FileHandle();
  }
  ec.clear();
  return FileHandle(fd);
}

fs::path move_aside(const fs::path& path, boost::system::error_code& ec) {
  fs::path target = deleteme_name();
  if (::rename(path.c_str(), target.c_str()) != 0) {
    ec = system_error_code(errno, path);
    return {};
  }
  ec.clear();
  return target;
}

FileHandle create_file_move_aside(const fs::path& path, unsigned access, Disposition disposition,
                                  boost::system::error_code& ec, unsigned mode) {
  return open_or_move_aside(
      [&](unsigned m, boost::system::error_code& e) {
        return open_file(path, access, disposition, e, m);
      },
      [&](FileHandle&, std::string& name) {
        name = path.native();
        return true;
      },
      access, disposition, ec, mode);
}

FileHandle open_root(const fs::path& root, boost::system::error_code& ec) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ec = system_error_code(errno, root);
    return FileHandle();
  }
  ec.clear();
  return FileHandle(fd);
}

FileHandle open_beneath(int root_fd, const fs::path& rel, int flags, boost::system::error_code& ec,
                        unsigned mode) {
  const int fd = openat2_beneath(root_fd, rel_text(rel).c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int err = errno;
    ec = err == EEXIST && (flags & O_EXCL) != 0 ? win_error_code(win_file_exists)
                                                : beneath_error(err, root_fd, rel);
    return FileHandle();
  }
  ec.clear();
  return FileHandle(fd);
}

std::optional<BeneathEntry> open_parent_beneath(int root_fd, const fs::path& rel,
                                                boost::system::error_code& ec) {
  BeneathEntry entry;
  fs::path last = rel;
  std::string suffix;  // "a/" names a folder: the separator stays on the name
  if (!last.empty() && !last.has_filename()) {
    last = last.parent_path();
    suffix = "/";
  }
  entry.dir = open_beneath(root_fd, last.parent_path(), O_RDONLY | O_DIRECTORY, ec);
  if (!entry.dir) {
    if (ec.value() == win_file_not_found) ec = win_error_code(win_path_not_found);
    return std::nullopt;
  }
  entry.name = last.filename().string() + suffix;
  return entry;
}

std::optional<std::string> create_directories_beneath(int root_fd, const fs::path& rel,
                                                      bool include_last,
                                                      boost::system::error_code& ec) {
  std::vector<fs::path> parts;
  for (const auto& part : rel) {
    if (!part.empty()) parts.push_back(part);
  }
  if (!include_last && !parts.empty()) parts.pop_back();
  fs::path prefix;
  for (const auto& part : parts) {
    // The folder above is opened beneath the root each time, so a link met on the way that leads
    // outside fails here, and the new folder is made in the folder that was checked.
    FileHandle dir = open_beneath(root_fd, prefix, O_PATH | O_DIRECTORY, ec);
    if (!dir) {
      if (ec.value() == win_file_not_found) ec = win_error_code(win_path_not_found);
      return std::string("dir.create");
    }
    prefix /= part;
    if (::mkdirat(dir.get(), part.c_str(), 0755) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;  // exists
    ec = system_error_code(err);
    return std::string("dir.create");
  }
  ec.clear();
  return std::nullopt;
}

FileHandle create_file_move_aside_beneath(int root_fd, const fs::path& rel, unsigned access,
                                          Disposition disposition, boost::system::error_code& ec,
                                          unsigned mode) {
  const int flags = open_flags(access, disposition) & ~O_CLOEXEC;
  if ((access & access_write) != 0) {
    // A write into this folder: what dead writers left in it goes first.
    boost::system::error_code parent_ec;
    if (auto entry = open_parent_beneath(root_fd, rel, parent_ec)) sweep_once(entry->dir.get());
  }
  return open_or_move_aside(
      [&](unsigned m, boost::system::error_code& e) {
        return open_beneath(root_fd, rel, flags, e, m);
      },
      [&](FileHandle& dir, std::string& name) {
        boost::system::error_code parent_ec;
        auto entry = open_parent_beneath(root_fd, rel, parent_ec);
        if (!entry) return false;
        dir = std::move(entry->dir);
        name = std::move(entry->name);
        return true;
      },
      access, disposition, ec, mode);
}

std::optional<std::string> create_parent_directories(const fs::path& path,
                                                     boost::system::error_code& ec) {
  const std::string& text = path.native();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '/' && text[i] != '\\') continue;
    if (i == 0 && text[i] == '/') continue;  // the root always exists
    std::string prefix = text.substr(0, i);
    for (char& c : prefix) {
      if (c == '\\') c = '/';
    }
    if (prefix.empty()) {
      ec = win_error_code(win_path_not_found);
      return std::string("dir.create");
    }
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) continue;  // something of that name exists
    ec = system_error_code(err, fs::path(prefix));
    return std::string("dir.create");
  }
  return std::nullopt;
}

const fs::path& executable_dir() {
  static const fs::path dir = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) exe = fs::current_path(ec) / "launcher";
    return exe.parent_path();
  }();
  return dir;
}

fs::path game_root() {
  std::lock_guard<std::mutex> lock(g_deleteme_mutex);
  return g_game_root.empty() ? executable_dir().parent_path() : g_game_root;
}

void set_game_root(const fs::path& root) {
  std::lock_guard<std::mutex> lock(g_deleteme_mutex);
  g_game_root = root;
}

fs::path deleteme_dir() {
  std::lock_guard<std::mutex> lock(g_deleteme_mutex);
  if (g_deleteme_dir.empty()) g_deleteme_dir = executable_dir() / "deleteme";
  return g_deleteme_dir;
}

void set_deleteme_dir(const fs::path& dir) {
  std::lock_guard<std::mutex> lock(g_deleteme_mutex);
  g_deleteme_dir = dir;
}

std::optional<fs::path> resolve_inside(const fs::path& root, const std::string& page_path,
                                       boost::system::error_code& ec) {
  if (page_path.empty()) {
    ec = win_error_code(win_path_not_found);
    return std::nullopt;
  }
  std::string text = page_path;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  const bool drive = text.size() >= 2 && text[1] == ':' &&
                     ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
  if (text.front() == '/' || drive || text.find('\0') != std::string::npos) {
    ec = win_error_code(win_bad_pathname);
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) {
        ec = win_error_code(win_bad_pathname);
        return std::nullopt;
      }
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  fs::path out = root;
  for (const auto& part : parts) out /= part;
  // A trailing separator names a folder: keep it, callers such as the patcher rely on it.
  if (text.back() == '/' && !parts.empty()) out += "/";
  ec.clear();
  return out;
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
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    std::uint32_t pid = 0;
    std::uint32_t tag = 0;
    if ((parse_temp_name(entry->d_name, pid, tag) && writer_gone(pid, tag)) ||
        (parse_earlier_temp_name(entry->d_name, pid) && earlier_writer_gone(pid)))
      stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const auto& name : stale) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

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

bool AtomicFile::open_in(FileHandle dir, std::string name, const fs::path& shown,
                         boost::system::error_code& ec) {
  struct stat st {};
  if (name.empty() ||
      (::fstatat(dir.get(), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))) {
    ec = system_error_code(EISDIR);
    return false;
  }
  sweep_once(dir.get());
  static std::atomic<std::uint32_t> sequence{0};
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = atomic_temp_name(pid, process_tag(), ++sequence);
    const int fd =
        ::openat(dir.get(), candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
  file_.close();
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) {
    ec = system_error_code(errno, shown_);
    discard();
    return false;
  }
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

}  // namespace common
