// Move-aside: a file that exists but refuses writing (a running program, a read-only file) is
// moved into the deleteme folder (common/game_paths.hpp) and a fresh one takes its name, so a
// game that is still running can be updated.
//
// Thread rules: every function may run on any thread at once; names in the deleteme folder are
// unique per process and call. Failures store a Windows value in ec and return an invalid handle
// or an empty path; nothing throws.
#pragma once

#include "common/file_handle.hpp"

#include <boost/system/error_code.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <utility>

namespace common {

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

// create_file_move_aside for rel beneath root_fd (common/beneath.hpp): the open, the move into
// the deleteme folder and the copy back all stay beneath the root. A write also sweeps the
// folder's stale temporaries first (common/atomic_file.hpp).
FileHandle create_file_move_aside_beneath(int root_fd, const std::filesystem::path& rel,
                                          unsigned access, Disposition disposition,
                                          boost::system::error_code& ec, unsigned mode = 0644);

// Which files running processes have mapped (loaded libraries, running programs), by device and
// inode, as /proc/<pid>/maps shows them for the processes this user may read; taken when made.
class MappedFiles {
 public:
  MappedFiles();
  bool contains(const struct stat& st) const;

 private:
  std::set<std::pair<std::uint64_t, std::uint64_t>> files_;  // (device, inode)
};

// The "busy file" rule for writers that open a file themselves to write into it (the torrent
// storage: libtorrent opens its files on its own). A regular file at path that refuses writing
// (ETXTBSY: a running program; EACCES/EPERM: read-only) or that a running process has mapped
// (`mapped`: Linux lets a mapped library be written, which would change it under that process or
// kill it with SIGBUS) is replaced by a complete writable copy, the old file linked into the
// deleteme folder, as create_file_move_aside does for open_existing. Returns whether it was.
bool move_aside_if_busy(const std::filesystem::path& path, const MappedFiles* mapped = nullptr);

}  // namespace common
