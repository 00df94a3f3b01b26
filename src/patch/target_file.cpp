#include "patch/target_file.hpp"

#include <fcntl.h>

namespace patch {

PathTarget::PathTarget(const std::filesystem::path& path) : rel_(path.filename()) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  root_ = common::FileHandle(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool open_target(common::AtomicFile& file, const Target& target, boost::system::error_code& ec) {
  return file.open_beneath(target.root_fd, target.rel, ec);
}

}  // namespace patch
