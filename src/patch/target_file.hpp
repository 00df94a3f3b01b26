// Where a patch item writes: a path relative to the game root, reached beneath an open
// descriptor of the root (common::open_beneath), so no ".." or symbolic link can carry a write,
// a delete or the old file's read outside the root (value 161). Targets are written to a
// temporary file beside them that commit() renames over them (common::AtomicFile), so a failed
// or interrupted item leaves the old content whole and a running program as target is still
// replaced.
//
// A writer asks stop_requested() before each chunk it writes: once the owner's stop flag is set
// (from any thread) the item ends there as a failure with ECANCELED, its temporary file removed.
#pragma once

#include "common/atomic_file.hpp"
#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>

namespace patch {

struct Target {
  int root_fd;                // the game root, held open by the caller
  std::filesystem::path rel;  // relative to it, without ".." (common::resolve_inside)
  const std::atomic<bool>* stop;  // set when the item should end early; may be null
};

// True, with ec set to ECANCELED (Windows value 995), once target's stop flag is set.
inline bool stop_requested(const Target& target, boost::system::error_code& ec) {
  if (target.stop == nullptr || !target.stop->load(std::memory_order_relaxed)) return false;
  ec = common::system_error_code(ECANCELED);
  return true;
}

// A stand-alone target file named by path: its folder is taken as the root. Holds the folder open.
class PathTarget {
 public:
  explicit PathTarget(const std::filesystem::path& path);
  Target target() const { return {root_.get(), rel_, nullptr}; }

 private:
  common::FileHandle root_;
  std::filesystem::path rel_;
};

// Starts writing target. Fails with ec set (Windows value, system category) when the
// temporary file cannot be created, with value 5 when the target is a directory, or with 161
// when its folder lies outside the root.
bool open_target(common::AtomicFile& file, const Target& target, boost::system::error_code& ec);

}  // namespace patch
