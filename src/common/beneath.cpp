#include "common/beneath.hpp"

#include "common/error.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace common {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kResolveBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
constexpr int kMaxLinks = 40;  // the kernel's own limit for one lookup

// How lookups beneath a folder are made: unknown until the first one, then fixed.
enum class Resolver : int { unknown, openat2, walk };
std::atomic<int> g_resolver{static_cast<int>(Resolver::unknown)};
std::atomic<bool> g_force_walk{false};

long raw_openat2(int dir_fd, const char* path, open_how& how) {
  return ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
}

// Whether openat2 can be used: one harmless call decides, once per process. ENOSYS (a kernel
// before 5.6, or a seccomp filter that hides the call) and EPERM (a container profile that
// refuses calls it does not know) mean the walk below stands in.
bool use_openat2() {
  if (g_force_walk.load(std::memory_order_relaxed)) return false;
  int resolver = g_resolver.load(std::memory_order_acquire);
  if (resolver == static_cast<int>(Resolver::unknown)) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = kResolveBeneath;
    const long fd = raw_openat2(AT_FDCWD, ".", how);
    const int err = errno;
    if (fd >= 0) ::close(static_cast<int>(fd));
    resolver = static_cast<int>(fd < 0 && (err == ENOSYS || err == EPERM) ? Resolver::walk
                                                                          : Resolver::openat2);
    g_resolver.store(resolver, std::memory_order_release);
  }
  return resolver == static_cast<int>(Resolver::openat2);
}

// The components of a path in order; "" and "." dropped. A trailing separator is noted.
void push_components(std::vector<std::string>& pending, std::string_view text) {
  // pending is a stack: the next component is at the back.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string part(text.substr(start, end - start));
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// What openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS does, one component at a time with
// openat(O_PATH | O_NOFOLLOW): the folders passed are held open on a stack, so ".." steps back to
// the folder it came from and never above dir_fd (EXDEV); a symbolic link is read and its target
// walked the same way, an absolute one refused (EXDEV); more than 40 links give ELOOP. The last
// component is opened with flags | O_NOFOLLOW once it is known not to be a link (unless the caller
// asked for O_NOFOLLOW or O_CREAT | O_EXCL, where the link itself is what the kernel meets).
int walk_beneath(int dir_fd, const char* path, int flags, mode_t mode) {
  const std::string_view text(path);
  if (text.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (text.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  const bool want_dir = text.back() == '/';
  const bool keep_last_link =
      (flags & O_NOFOLLOW) != 0 || ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0);
  std::vector<std::string> pending;
  push_components(pending, text);
  std::vector<FileHandle> stack;  // the folders below dir_fd that the walk stands in
  auto current = [&] { return stack.empty() ? dir_fd : stack.back().get(); };
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == "..") {
      if (stack.empty()) {
        errno = EXDEV;
        return -1;
      }
      stack.pop_back();
      continue;
    }
    const bool last = pending.empty();
    struct stat st {};
    if (::fstatat(current(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
        !(last && keep_last_link)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      const ssize_t n = ::readlinkat(current(), part.c_str(), target.data(), target.size());
      if (n < 0) return -1;
      if (static_cast<std::size_t>(n) >= target.size() || (n > 0 && target[0] == '/')) {
        errno = n > 0 && target[0] == '/' ? EXDEV : ELOOP;
        return -1;
      }
      push_components(pending, std::string_view(target.data(), static_cast<std::size_t>(n)));
      if (last && pending.empty()) pending.emplace_back(".");
      continue;
    }
    if (last) {
      int last_flags = flags | O_NOFOLLOW | O_CLOEXEC;
      if (want_dir && (flags & O_CREAT) == 0) last_flags |= O_DIRECTORY;
      const int fd = ::openat(current(), part.c_str(), last_flags, mode);
      if (fd < 0) {
        // A link put in place after the check above: take it from the top again.
        if (errno == ELOOP && !keep_last_link && ++links <= kMaxLinks) {
          pending.push_back(part);
          continue;
        }
        return -1;
      }
      return fd;
    }
    FileHandle next(::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    if (::fstat(next.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {  // became a link after the check: take it from the top again
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      pending.push_back(part);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    stack.push_back(std::move(next));
  }
  // The path ended in ".." or "." (or only such): the folder the walk stands in.
  return ::openat(current(), ".", flags | O_CLOEXEC, mode);
}

// Opens path beneath dir_fd: openat2 where it can be used, else the walk. EAGAIN (a rename
// somewhere on the system raced with the lookup) is tried again a few times; where renames keep
// coming, the walk, which they do not disturb, takes over for this lookup.
int openat2_beneath(int dir_fd, const char* path, int flags, mode_t mode) {
  if (!use_openat2()) return walk_beneath(dir_fd, path, flags, mode);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = kResolveBeneath;
  for (int attempt = 0;; ++attempt) {
    const long fd = raw_openat2(dir_fd, path, how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;
    if (attempt >= 64) return walk_beneath(dir_fd, path, flags, mode);
  }
}

std::string rel_text(const fs::path& rel) {
  return rel.empty() ? std::string(".") : rel.string();
}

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

// Refuses what is neither a regular file nor a folder, then lets reads block again.
FileHandle keep_if_regular(FileHandle file, struct stat& st, boost::system::error_code& ec) {
  if (::fstat(file.get(), &st) != 0) {
    ec = system_error_code(errno);
    return FileHandle();
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ec = win_error_code(win_cant_access_file);
    return FileHandle();
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ec = system_error_code(errno);
    return FileHandle();
  }
  ec.clear();
  return file;
}

}  // namespace

void force_beneath_walk(bool on) {
  g_force_walk.store(on, std::memory_order_relaxed);
  g_resolver.store(static_cast<int>(Resolver::unknown), std::memory_order_release);
}

bool beneath_uses_openat2() {
  return use_openat2();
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

FileHandle open_regular_beneath(int root_fd, const fs::path& rel, struct stat& st,
                                boost::system::error_code& ec) {
  FileHandle file = open_beneath(root_fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, ec);
  if (!file) return file;
  return keep_if_regular(std::move(file), st, ec);
}

FileHandle open_page_file_for_reading(const fs::path& root, const std::string& page_path,
                                      struct stat& st, boost::system::error_code& ec) {
  const std::optional<fs::path> rel = resolve_inside(fs::path(), page_path, ec);
  if (!rel) return FileHandle();
  const FileHandle dir = open_root(root, ec);
  if (!dir) return FileHandle();
  return open_regular_beneath(dir.get(), *rel, st, ec);
}

FileHandle open_regular_file(const fs::path& path, struct stat& st, boost::system::error_code& ec) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    ec = system_error_code(errno, path);
    return FileHandle();
  }
  return keep_if_regular(FileHandle(fd), st, ec);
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

}  // namespace common
