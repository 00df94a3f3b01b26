// Where a patch item writes: a path relative to the game root, reached beneath an open
// descriptor of the root (common::open_beneath), so no ".." or symbolic link can carry a write,
// a delete or the old file's read outside the root (value 161). Targets are written to a
// temporary file beside them that commit() renames over them (common::AtomicFile), so a failed
// or interrupted item leaves the old content whole and a running program as target is still
// replaced.
//
// A writer asks stop_requested() before each chunk it writes: once the owner's stop flag is set
// (from any thread) the item ends there as a failure with ECANCELED, its temporary file removed.
//
// An item whose archive records the SHA-256 of its output (signed archives always do) carries
// an OutputCheck: writers pass every byte through write_out() and end with commit_out(), which
// renames the file into place only when the hash matches; otherwise the temporary file is
// removed and the item fails with "sign.hash" (value 0), the target untouched.
#pragma once

#include "common/atomic_file.hpp"
#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"
#include "patch/step.hpp"
#include "trust/minisign.hpp"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>

namespace patch {

// The SHA-256 an item's output must have, computed as the output is written.
class OutputCheck {
 public:
  explicit OutputCheck(const trust::Sha256Digest& expected) : expected_(expected) {}
  void update(const void* data, std::size_t n) { hash_.update(data, n); }
  // Call once, after the last update.
  bool matches() { return hash_.finish() == expected_; }

 private:
  trust::Sha256 hash_;
  trust::Sha256Digest expected_;
};

struct Target {
  int root_fd;                    // the game root, held open by the caller
  std::filesystem::path rel;      // relative to it, without ".." (common::resolve_inside)
  const std::atomic<bool>* stop;  // set when the item should end early; may be null
  OutputCheck* check = nullptr;   // the output's expected hash; may be null
  // The SHA-256 the installed file must have before a diff is applied to it; may be null.
  const trust::Sha256Digest* old_hash = nullptr;
  // A check only: nothing is created, written or renamed; the output goes to the check alone.
  bool dry_run = false;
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
  Target target() const { return {root_.get(), rel_, nullptr, nullptr, nullptr, false}; }

 private:
  common::FileHandle root_;
  std::filesystem::path rel_;
};

// Starts writing target. Fails with ec set (Windows value, system category) when the
// temporary file cannot be created, with value 5 when the target is a directory, or with 161
// when its folder lies outside the root.
bool open_target(common::AtomicFile& file, const Target& target, boost::system::error_code& ec);

// Writes n bytes to the target's temporary file (and its check). False with ec set on failure.
bool write_out(common::AtomicFile& file, const Target& target, const void* data, std::size_t n,
               boost::system::error_code& ec);

// Renames the temporary file over the target once its check, if any, matches: "sign.hash" with
// value 0 when it does not (the file removed), write_step with the system's error when the
// commit fails.
Step commit_out(common::AtomicFile& file, const Target& target, const char* write_step,
                boost::system::error_code& ec);

}  // namespace patch
