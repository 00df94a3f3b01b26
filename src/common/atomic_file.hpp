// Whole-file replacement: a file written under a temporary name beside its target and renamed
// over it when complete, the temporaries' names, and the sweep of temporaries dead writers left.
//
// Thread rules: an AtomicFile belongs to one thread at a time; the free functions may run on any
// thread at once. Failures store a Windows value in ec (common/error.hpp) and leave the target's
// old content whole; nothing throws.
#pragma once

#include "common/file_handle.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace common {

// The temporary name of an atomic write: ".~" + the writer's pid (10 digits) + "-" + a tag of
// that process (8 hex digits) + "-" + a sequence number (8 hex digits) + ".tmp", 34 bytes
// whatever the target's name.
std::string atomic_temp_name(std::uint32_t pid, std::uint32_t tag, std::uint32_t sequence);
constexpr std::size_t kAtomicTempNameLength = 34;

// Removes from the folder dir_fd every temporary file of an atomic write whose writer is gone.
// A writer holds an OFD write lock on its temporary from its creation to its rename, so a
// temporary is removed only when its lock can be taken: that holds across processes, pid
// namespaces and within this process, whatever pid its name carries. The names earlier versions
// used, "." + target + "." + pid + "-" + sequence + "-" + random + ".tmp" (all three decimal),
// whose writers held no lock, go once no process has their pid (this process's own pid
// included: it never wrote them) and the lock can be taken. Returns how many were removed.
std::size_t remove_stale_temporaries(int dir_fd);

// remove_stale_temporaries once per folder (by device and inode) and process: later calls for a
// folder already swept do nothing.
void sweep_stale_temporaries_once(int dir_fd);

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
  // value (5), a special file (FIFO, device, socket) with win_cant_access_file (1920), also
  // through open(): only a regular file (or nothing) is replaced.
  bool open_beneath(int root_fd, const std::filesystem::path& rel, boost::system::error_code& ec);
  // The same for the entry `name` of the folder dir_fd (the folder is duplicated, not taken).
  bool open_at(int dir_fd, const std::string& name, boost::system::error_code& ec);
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
// not care). Returns false with ec set on failure (the temporary file is removed).
bool write_file_atomic(const std::filesystem::path& path, const void* data, std::size_t n,
                       boost::system::error_code& ec);

// write_file_atomic for rel beneath root_fd (AtomicFile::open_beneath).
bool write_file_atomic_beneath(int root_fd, const std::filesystem::path& rel, const void* data,
                               std::size_t n, boost::system::error_code& ec);

// Puts a new, empty file in place of path and returns it open for writing: the file is made
// under a temporary name beside path and renamed over it at once, so an existing file is never
// truncated in place (a program that runs or maps it keeps its old bytes; Linux refuses writing
// only to a running main executable, never to a mapped library). The new file has the old one's
// permission bits, 0644 when there was none. A folder at path fails with EISDIR's value (5).
// This is the one rule for writers that stream into a file name: the name shows the growing
// file, the old content stays with whoever holds it open.
FileHandle replace_with_new_file(const std::filesystem::path& path, boost::system::error_code& ec);

// replace_with_new_file for rel beneath root_fd (AtomicFile::open_beneath).
FileHandle replace_with_new_file_beneath(int root_fd, const std::filesystem::path& rel,
                                         boost::system::error_code& ec);

}  // namespace common
