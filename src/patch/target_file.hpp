// Opening a patch target for writing: a temporary file beside the target that commit() renames
// over it (common::AtomicFile), so a failed or interrupted item leaves the old content whole
// and a running program as target is still replaced.
#pragma once

#include "common/file.hpp"

#include <boost/system/error_code.hpp>

#include <filesystem>

namespace patch {

// Starts writing target. Fails with ec set (Windows value, system category) when the
// temporary file cannot be created, or with value 5 when the target is a directory.
bool open_target(common::AtomicFile& file, const std::filesystem::path& target,
                 boost::system::error_code& ec);

}  // namespace patch
