/*
 * Implements the owned descriptor and the plain-path helpers. open_flags turns CreateFileW-style
 * access and disposition into open(2) flags, and open_file opens with them, reporting a create_new
 * collision as win_file_exists. read_exactly and write_all loop until the whole length is moved,
 * retrying EINTR. create_parent_directories makes each folder prefix in turn. Failures come back
 * through the error_code argument.
 */
#include "common/file_handle.hpp"

#include "common/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common {
namespace fs = std::filesystem;

// Example: access_read_write with create_always gives O_CLOEXEC|O_RDWR|O_CREAT|O_TRUNC. Read-only
// create_always gives O_CREAT without O_TRUNC, so truncation only happens with write access. An
// access of 0 opens O_RDONLY.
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

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // The self-check keeps a self-move from closing the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  close();
}

// After this call the caller owns the descriptor; this handle no longer closes it.
int FileHandle::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileHandle::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    // Resetting to -1 makes a second close, and the destructor, do nothing.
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
    // End of file with ec untouched. The bytes already read stay in the buffer, and the caller
    // cannot tell how many there were.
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
    // errno is saved at once, because the calls that build the error code may change it.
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

std::optional<std::string> create_parent_directories(const fs::path& path,
                                                     boost::system::error_code& ec) {
  const std::string& text = path.native();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '/' && text[i] != '\\') continue;
    // Only a leading "/" is skipped. A leading "\" reaches the empty-prefix case below and fails
    // with win_path_not_found.
    if (i == 0 && text[i] == '/') continue;  // the root always exists
    // Example: "a\b/c.txt" makes "a", then "a/b". "c.txt" is never created, because no separator
    // follows it.
    std::string prefix = text.substr(0, i);
    for (char& c : prefix) {
      if (c == '\\') c = '/';
    }
    if (prefix.empty()) {
      ec = win_error_code(win_path_not_found);
      return std::string("dir.create");
    }
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    // err is kept before stat, which may overwrite errno.
    const int err = errno;
    struct stat st {};
    // A failed mkdir is accepted when the name exists, whether it was already there or another
    // thread made it meanwhile.
    if (::stat(prefix.c_str(), &st) == 0) continue;  // something of that name exists
    ec = system_error_code(err, fs::path(prefix));
    return std::string("dir.create");
  }
  return std::nullopt;
}

}  // namespace common
