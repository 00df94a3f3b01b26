#include "common/error.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace common {
namespace {

struct WinMessage {
  int value;
  const char* text;
};

// The system's own texts for the values the launcher reports.
constexpr WinMessage kWinMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {19, "The media is write protected."},
    {23, "Data error (cyclic redundancy check)."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {267, "The directory name is invalid."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1142, "An attempt was made to create more links on a file than the file system supports."},
    {1460, "This operation returned because the timeout period expired."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
};

class SystemCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int value) const override {
    for (const auto& m : kWinMessages) {
      if (m.value == value) return m.text;
    }
    return "Unknown error " + std::to_string(value) + ".";
  }
};

class NetCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "net"; }
  std::string message(int value) const override { return std::to_string(value); }
};

}  // namespace

const boost::system::error_category& system_category() noexcept {
  static const SystemCategory category;
  return category;
}

const boost::system::error_category& net_category() noexcept {
  static const NetCategory category;
  return category;
}

int windows_error_from_errno(int err, const std::filesystem::path& path) {
  switch (err) {
    case 0:
      return win_success;
    case ENOENT: {
      if (!path.empty()) {
        std::error_code ec;
        const auto parent = path.parent_path();
        if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) return win_path_not_found;
      }
      return win_file_not_found;
    }
    case ENOTDIR:
      return win_path_not_found;
    case EACCES:
    case EPERM:
    case EROFS:
      return win_access_denied;
    case EEXIST:
      return win_file_exists;
    case EBUSY:
    case ETXTBSY:
      return win_sharing_violation;
    case ENOSPC:
    case EDQUOT:
      return win_disk_full;
    case ENOTEMPTY:
      return win_dir_not_empty;
    case ENAMETOOLONG:
      return win_filename_exced_range;
    case EBADF:
      return win_invalid_handle;
    case ENOMEM:
      return win_not_enough_memory;
    case EMFILE:
    case ENFILE:
      return win_too_many_open_files;
    case EINVAL:
      return win_invalid_parameter;
    case EISDIR:
      return win_access_denied;
    case EIO:
      return win_io_device;
    case EPIPE:
      return win_broken_pipe;
    case ENOTSUP:
      return win_not_supported;
    case EMLINK:
      return win_too_many_links;
    case ETIMEDOUT:
      return win_timeout;
    case ECANCELED:
      return win_operation_aborted;
    case ELOOP:
      return win_invalid_name;
    case EFBIG:
      return win_disk_full;
    case EXDEV:
      return win_not_supported;
    default:
      return win_gen_failure;
  }
}

boost::system::error_code system_error_code(int err, const std::filesystem::path& path) {
  return {windows_error_from_errno(err, path), system_category()};
}

void throw_error(const boost::system::error_code& code, const std::string& what) {
  throw boost::system::system_error(code, what);
}

}  // namespace common
