#include "patch/target_file.hpp"

#include "common/error.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace patch {

bool open_target(common::AtomicFile& file, const std::filesystem::path& target,
                 boost::system::error_code& ec) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    ec = common::system_error_code(EISDIR, target);
    return false;
  }
  return file.open(target, ec);
}

}  // namespace patch
