// Turning the page's file names into paths under the game root.
//
// Every name the page gives ("/" or "\" separated, relative to the root) goes through here
// before anything on disk is touched. Absolute names and ".." that would climb out of the root
// are refused with the value 161. For the uses that change files (write, remove, download
// target) a name that reaches outside the root through a symbolic link inside it is refused
// too, with the same value.
//
// Thread-safe.
#pragma once

#include <boost/system/error_code.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace api {

enum class PathUse {
  read,    // read, hash, list, run: symbolic links are followed wherever they lead
  write,   // the file itself is created or written: it and every folder above it stay inside
  remove,  // the name is unlinked: every folder above it stays inside (a link itself may go)
};

// The path for page_path under root, or std::nullopt with ec set (161 for a refused name,
// 3 for an empty one).
std::optional<std::filesystem::path> resolve_page_path(const std::filesystem::path& root,
                                                       const std::string& page_path, PathUse use,
                                                       boost::system::error_code& ec);

// page_path relative to the root ("a/b"), for the writers that reach it beneath an open
// descriptor of the root (common::open_beneath): the kernel then refuses, with 161, a symbolic
// link that leads outside, with no window between the check above and the use.
std::optional<std::filesystem::path> page_relative_path(const std::string& page_path,
                                                        boost::system::error_code& ec);

// Like realpath(3), but a missing tail is appended as it is: every symbolic link of the
// existing part, including a dangling one at the end, is followed (at most 40 of them; more
// give std::nullopt). "." and ".." are resolved on the way.
std::optional<std::filesystem::path> resolve_links(const std::filesystem::path& path);

}  // namespace api
