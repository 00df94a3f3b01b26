/*
 * Opens the folder of a stand-alone target and routes each chunk of an item's output through its
 * temporary file, its hash check and the dry-run switch. The file is renamed into place only when
 * the hash matches.
 */
#include "patch/target_file.hpp"

#include <fcntl.h>

namespace patch {

PathTarget::PathTarget(const std::filesystem::path& path) : rel_(path.filename()) {
  // A bare file name has no parent, so the current folder is used as the root.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  root_ = common::FileHandle(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool open_target(common::AtomicFile& file, const Target& target, boost::system::error_code& ec) {
  // A dry run opens no temporary file but reports success, so writers go on feeding the check.
  if (target.dry_run) return true;
  return file.open_beneath(target.root_fd, target.rel, ec);
}

}  // namespace patch

namespace patch {

bool write_out(common::AtomicFile& file, const Target& target, const void* data, std::size_t n,
               boost::system::error_code& ec) {
  if (!target.dry_run && !file.handle().write_all(data, n, ec)) return false;
  // The hash is updated only after the write succeeds, and it is also updated in a dry run.
  if (target.check) target.check->update(data, n);
  return true;
}

Step commit_out(common::AtomicFile& file, const Target& target, const char* write_step,
                boost::system::error_code& ec) {
  // The hash is checked before the dry-run return, so a dry run still reports "sign.hash". This is
  // the single call matches() allows.
  if (target.check && !target.check->matches()) {
    file.discard();
    ec = no_error();
    return "sign.hash";
  }
  if (target.dry_run) return std::nullopt;
  if (!file.commit(ec)) return write_step;
  return std::nullopt;
}

}  // namespace patch
