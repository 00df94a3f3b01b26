#include "common/file.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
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

// Copies the content of from into a new file at to, with the permission bits of from plus
// owner-write, so the copy can be opened for writing.
bool copy_back(const fs::path& from, const fs::path& to, mode_t mode) {
  FileHandle in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  FileHandle out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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
  const fs::path dir = deleteme_dir();
  ::mkdir(dir.c_str(), 0755);  // usually there already
  const std::uint32_t counter = g_move_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  fs::path target = dir / (std::to_string(tick_count()) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter) + ".~tmp");
  if (::rename(path.c_str(), target.c_str()) != 0) {
    ec = system_error_code(errno, path);
    return {};
  }
  ec.clear();
  return target;
}

FileHandle create_file_move_aside(const fs::path& path, unsigned access, Disposition disposition,
                                  boost::system::error_code& ec, unsigned mode) {
  FileHandle file = open_file(path, access, disposition, ec, mode);
  if (file || (access & access_write) == 0) return file;
  const boost::system::error_code first = ec;

  // Only a file that exists but refuses writing is moved: a running program (ETXTBSY → 32) or a
  // read-only file (EACCES, EPERM → 5). A missing file or folder, or a directory, is left alone.
  struct stat st {};
  const bool busy = ec.value() == win_sharing_violation || ec.value() == win_access_denied;
  if (!busy || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = first;
    return file;
  }

  boost::system::error_code move_ec;
  const fs::path moved = move_aside(path, move_ec);
  if (!moved.empty()) {
    if (disposition != Disposition::create_always) {
      // The caller opens the same content it asked for: a fresh copy nobody holds open.
      copy_back(moved, path, st.st_mode);
    }
    mode = (st.st_mode & 07777) | S_IWUSR;
  }
  file = open_file(path, access, disposition, ec, mode);
  if (file && !moved.empty() && disposition == Disposition::create_always) {
    ::fchmod(file.get(), static_cast<mode_t>(mode));  // keep the old file's bits (a program stays one)
  }
  return file;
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

bool AtomicFile::open(const fs::path& target, boost::system::error_code& ec) {
  discard();
  target_ = target;
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  static std::atomic<std::uint32_t> sequence{0};
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + string.
    std::string name = ".";
    name += target.filename().string();
    name += '.';
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(++sequence);
    name += '-';
    name += std::to_string(random() & 0xFFFFFF);
    name += ".tmp";
    fs::path candidate = dir / name;
    file_ = open_file(candidate, access_read_write, Disposition::create_new, ec, 0600);
    if (file_) {
      temp_ = std::move(candidate);
      return true;
    }
    if (ec != win_error_code(win_file_exists)) return false;
  }
  return false;
}

bool AtomicFile::commit(boost::system::error_code& ec) {
  if (!file_) {
    ec = win_error_code(win_invalid_handle);
    return false;
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (::fchmod(file_.get(), mode) != 0 || ::fsync(file_.get()) != 0) {
    ec = system_error_code(errno);
    discard();
    return false;
  }
  file_.close();
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    ec = system_error_code(errno, target_);
    discard();
    return false;
  }
  temp_.clear();
  ec.clear();
  return true;
}

void AtomicFile::discard() noexcept {
  file_.close();
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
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

}  // namespace common
