// Paths beneath the game root: page paths checked by their text, and files and folders opened
// through an open descriptor of the root so nothing leads out of it.
//
// Every writer reaches its file through an open descriptor of the game root: the kernel resolves
// the relative path beneath it (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so a ".."
// or a symbolic link that would lead outside the root fails with value 161 (win_bad_pathname)
// whenever it is met, with no window between a check and the use. Symbolic links that stay
// inside the root are followed. Where openat2 is missing or refused (ENOSYS: a kernel before 5.6
// or a seccomp filter; EPERM: a container profile), decided once by a probe at the first lookup,
// the same lookup is made one component at a time with openat(O_PATH | O_NOFOLLOW), with the same
// refusals (161 for an absolute link, a ".." above the root or a link that leads out). `rel` is
// always relative to the root, as resolve_inside(std::filesystem::path(), page_path, ec) gives it.
//
// Thread rules: every function may run on any thread at once. Failures store a Windows value in
// ec (common/error.hpp) and return an invalid handle or std::nullopt; nothing throws.
#pragma once

#include "common/file_handle.hpp"

#include <boost/system/error_code.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace common {

// Resolves a page path (relative to root, "/" or "\" separated) to a path inside root.
// Absolute paths (a leading "/" or "\", or a drive such as "C:") and ".." that would leave
// root are refused with win_bad_pathname (161); an empty path fails with win_path_not_found (3).
// Nothing on disk is touched.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root,
                                                    const std::string& page_path,
                                                    boost::system::error_code& ec);

// The root folder held open (O_PATH | O_DIRECTORY); links in root's own path are followed.
FileHandle open_root(const std::filesystem::path& root, boost::system::error_code& ec);

// Opens rel beneath root_fd with the open(2) flags (O_CLOEXEC added). An empty rel is the root.
FileHandle open_beneath(int root_fd, const std::filesystem::path& rel, int flags,
                        boost::system::error_code& ec, unsigned mode = 0644);

// Opens rel beneath root_fd for reading without ever blocking: the open is non-blocking (a FIFO
// or a device cannot hold it), then anything that is not a regular file or a folder is refused
// with win_cant_access_file (1920) before a byte is read, and O_NONBLOCK is cleared. A folder is
// handed back as it is (the caller decides); `st` receives the file's status.
FileHandle open_regular_beneath(int root_fd, const std::filesystem::path& rel, struct stat& st,
                                boost::system::error_code& ec);

// A page path (as resolve_inside checks its text) opened for reading beneath root, as
// open_regular_beneath does: a link leading out fails with 161, a special file with 1920, and
// nothing blocks. The one way whole files named by the page are read.
FileHandle open_page_file_for_reading(const std::filesystem::path& root,
                                      const std::string& page_path, struct stat& st,
                                      boost::system::error_code& ec);

// A path of the launcher's own (not the page's) opened for reading without blocking: anything
// but a regular file or a folder fails with win_cant_access_file (1920) before a byte is read.
FileHandle open_regular_file(const std::filesystem::path& path, struct stat& st,
                             boost::system::error_code& ec);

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

// Whether lookups use openat2 (false: the step-by-step walk); probes at the first call.
bool beneath_uses_openat2();

// Test hook: true makes every lookup walk step by step, as without openat2; false forgets the
// probe's answer, so the next lookup probes again (a test that installed a seccomp filter in a
// child calls it there).
void force_beneath_walk(bool on);

}  // namespace common
