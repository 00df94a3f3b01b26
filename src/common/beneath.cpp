#include "common/beneath.hpp"

#include "common/error.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace common {
namespace fs = std::filesystem;

namespace {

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

}  // namespace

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
