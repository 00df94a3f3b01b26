#include "common/move_aside.hpp"

#include "common/atomic_file.hpp"
#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/game_paths.hpp"
#include "common/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace common {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint32_t> g_move_counter{0};

// Puts a copy of the file `name` in the folder dir_fd (AT_FDCWD: name is a path) in its place,
// through the atomic writer, after linking the old file into the deleteme folder as `moved`: the
// name holds the whole old content at every moment, as the old file or as its complete copy, and
// the copy gets the old permission bits plus owner-write, so it can be opened for writing. On
// failure (a full disk) nothing has changed and ec holds the reason.
bool replace_by_copy(int dir_fd, const std::string& name, const fs::path& moved, mode_t mode,
                     boost::system::error_code& ec) {
  FileHandle in(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    ec = system_error_code(errno);
    return false;
  }
  AtomicFile copy;
  if (!(dir_fd == AT_FDCWD ? copy.open(name, ec) : copy.open_at(dir_fd, name, ec))) return false;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ec = system_error_code(errno);
      return false;
    }
    if (got == 0) break;
    if (!copy.handle().write_all(buffer.data(), static_cast<std::size_t>(got), ec)) {
      if (!ec) ec = win_error_code(win_write_fault);
      return false;
    }
  }
  if (::linkat(dir_fd, name.c_str(), AT_FDCWD, moved.c_str(), 0) != 0) {
    ec = system_error_code(errno);
    return false;
  }
  if (!copy.commit(ec)) {
    ::unlink(moved.c_str());
    return false;
  }
  if (::fchmodat(dir_fd, name.c_str(), (mode & 07777) | S_IWUSR, 0) != 0) {
    ec = system_error_code(errno);  // the name holds the whole copy all the same
    return false;
  }
  return true;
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
  bool was_moved = false;
  if (disposition != Disposition::create_always) {
    // The caller opens the same content it asked for: a complete copy nobody holds open. A copy
    // that fails (a full disk) changes nothing and fails the open with its reason.
    if (!replace_by_copy(dir_fd, name, moved, st.st_mode, ec)) return FileHandle();
  } else {
    was_moved = ::renameat(dir_fd, name.c_str(), AT_FDCWD, moved.c_str()) == 0;
  }
  mode = (st.st_mode & 07777) | S_IWUSR;
  file = open(mode, ec);
  if (file && was_moved && disposition == Disposition::create_always) {
    ::fchmod(file.get(),
             static_cast<mode_t>(mode));  // keep the old file's bits (a program stays one)
  }
  return file;
}

}  // namespace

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

FileHandle create_file_move_aside_beneath(int root_fd, const fs::path& rel, unsigned access,
                                          Disposition disposition, boost::system::error_code& ec,
                                          unsigned mode) {
  const int flags = open_flags(access, disposition) & ~O_CLOEXEC;
  if ((access & access_write) != 0) {
    // A write into this folder: what dead writers left in it goes first.
    boost::system::error_code parent_ec;
    if (auto entry = open_parent_beneath(root_fd, rel, parent_ec)) {
      sweep_stale_temporaries_once(entry->dir.get());
    }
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

MappedFiles::MappedFiles() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string maps = std::string("/proc/") + entry->d_name + "/maps";
    std::FILE* file = std::fopen(maps.c_str(), "re");
    if (file == nullptr) continue;  // gone, or another user's
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
      unsigned major_number = 0;
      unsigned minor_number = 0;
      unsigned long long inode = 0;
      if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major_number, &minor_number, &inode) == 3 &&
          inode != 0) {
        files_.emplace(static_cast<std::uint64_t>(makedev(major_number, minor_number)), inode);
      }
    }
    std::fclose(file);
  }
  ::closedir(proc);
}

bool MappedFiles::contains(const struct stat& st) const {
  return files_.count(
             {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}) != 0;
}

bool move_aside_if_busy(const fs::path& path, const MappedFiles* mapped) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bool busy = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
  } else {
    busy = errno == ETXTBSY || errno == EACCES || errno == EPERM;
  }
  if (!busy && (mapped == nullptr || !mapped->contains(st))) return false;
  boost::system::error_code ec;
  return replace_by_copy(AT_FDCWD, path.native(), deleteme_name(), st.st_mode, ec);
}

}  // namespace common
