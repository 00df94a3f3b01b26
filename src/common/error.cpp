/*
 * Defines two Boost error categories: "system", whose values are Windows error numbers given their
 * texts from a fixed table, and "net", whose message is the value itself. One table of rows maps
 * errno to Windows values and back. Each lookup scans for the first row whose direction allows it,
 * and a compile-time check keeps each errno and each Windows value to at most one usable row.
 * system_error_code and throw_error wrap a converted value in the "system" category and throw it
 * with a step name.
 */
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
    {33,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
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
    {995,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1142, "An attempt was made to create more links on a file than the file system supports."},
    {1460, "This operation returned because the timeout period expired."},
    {1920, "The file cannot be accessed by the system."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10048,
     "Only one usage of each socket address (protocol/network address/port) is normally "
     "permitted."},
    {10049, "The requested address is not valid in its context."},
};

class SystemCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  // A linear scan of kWinMessages. A value with no row gets a made-up text: 21 (win_not_ready) is
  // not in the table, so it reads "Unknown error 21."
  std::string message(int value) const override {
    for (const auto& m : kWinMessages) {
      if (m.value == value) return m.text;
    }
    return "Unknown error " + std::to_string(value) + ".";
  }
};

class net_error_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "net"; }
  // Only the number, with its sign: -3 gives "-3", an HTTP status 404 gives "404".
  std::string message(int value) const override { return std::to_string(value); }
};

// errno and the Windows values, both ways. Towards Windows the map is many-to-one: every errno
// has at most one row that reads `both` or `to_windows`. The way back takes, for each Windows
// value, the one row that reads `both` or `to_errno`: the errno chosen to stand for it. Rows
// `to_errno` are Windows values the launcher reports from its own checks or from sockets.
enum class MapWay : unsigned char { both, to_windows, to_errno };
// One row of the errno table: `way` says which of the two lookups may use it.
struct ErrnoMapping {
  int err;
  int win;
  MapWay way;
};
// Row order does not change either lookup, because the static_assert below lets only one usable
// row exist for each errno and for each Windows value.
constexpr ErrnoMapping kErrnoMappings[] = {
    {ENOENT, win_file_not_found, MapWay::both},
    {ENOENT, win_path_not_found, MapWay::to_errno},  // when the parent folder is missing
    {ENOTDIR, win_path_not_found, MapWay::to_windows},
    {EACCES, win_access_denied, MapWay::both},
    {EPERM, win_access_denied, MapWay::to_windows},
    {EROFS, win_access_denied, MapWay::to_windows},
    {EISDIR, win_access_denied, MapWay::to_windows},
    {EEXIST, win_file_exists, MapWay::both},
    {EEXIST, win_already_exists, MapWay::to_errno},
    {ETXTBSY, win_sharing_violation, MapWay::both},
    {EBUSY, win_sharing_violation, MapWay::to_windows},
    {EBUSY, win_busy, MapWay::to_errno},
    {ENOSPC, win_disk_full, MapWay::both},
    {EDQUOT, win_disk_full, MapWay::to_windows},
    {EFBIG, win_disk_full, MapWay::to_windows},
    {ENOSPC, win_handle_disk_full, MapWay::to_errno},
    {ENOTEMPTY, win_dir_not_empty, MapWay::both},
    {ENAMETOOLONG, win_filename_exced_range, MapWay::both},
    {EBADF, win_invalid_handle, MapWay::both},
    {ENOMEM, win_not_enough_memory, MapWay::both},
    {ENOMEM, win_outofmemory, MapWay::to_errno},
    {EMFILE, win_too_many_open_files, MapWay::both},
    {ENFILE, win_too_many_open_files, MapWay::to_windows},
    {EINVAL, win_invalid_parameter, MapWay::both},
    {EIO, win_io_device, MapWay::both},
    {EIO, win_write_fault, MapWay::to_errno},
    {EIO, win_read_fault, MapWay::to_errno},
    {EPIPE, win_broken_pipe, MapWay::both},
    {ENOTSUP, win_not_supported, MapWay::both},
    {EXDEV, win_not_supported, MapWay::to_windows},
    {EMLINK, win_too_many_links, MapWay::both},
    {ETIMEDOUT, win_timeout, MapWay::both},
    {ECANCELED, win_operation_aborted, MapWay::both},
    {ELOOP, win_invalid_name, MapWay::to_windows},  // no errno stands for a bad name
    {ENOTDIR, win_directory, MapWay::to_errno},
    {EACCES, win_socket_access, MapWay::to_errno},
    {EADDRINUSE, win_address_in_use, MapWay::to_errno},
    {EADDRNOTAVAIL, win_address_not_available, MapWay::to_errno},
};

// Each errno has one row towards Windows and each Windows value one row back.
constexpr bool one_row_each_way() {
  // Compares every ordered pair of distinct rows at compile time.
  for (const ErrnoMapping& a : kErrnoMappings) {
    for (const ErrnoMapping& b : kErrnoMappings) {
      if (&a == &b) continue;
      // Two rows with the same errno, both usable towards Windows, would leave
      // windows_error_from_errno picking by row order. The two ENOENT rows pass because the second
      // reads to_errno.
      if (a.err == b.err && a.way != MapWay::to_errno && b.way != MapWay::to_errno) return false;
      // The same check the other way: two rows with the same Windows value, both usable towards
      // errno. The rows for 5 pass because only EACCES reads `both`.
      if (a.win == b.win && a.way != MapWay::to_windows && b.way != MapWay::to_windows)
        return false;
    }
  }
  return true;
}
// Adding a second usable row for an errno or a Windows value stops the build here.
static_assert(one_row_each_way());

}  // namespace

const boost::system::error_category& system_category() noexcept {
  // Built once on first call. Every code in this category refers to this one object, so comparing
  // the categories of two codes gives a consistent answer.
  static const SystemCategory category;
  return category;
}

const boost::system::error_category& net_category() noexcept {
  static const net_error_category category;
  return category;
}

int windows_error_from_errno(int err, const std::filesystem::path& path) {
  if (err == 0) return win_success;
  // A missing entry is told apart by its folder. For "/a/b/c.txt" with /a/b missing, or not a
  // directory, the result is 3. For "c.txt" the parent is empty, so the table gives 2.
  // is_directory reports through ec, so it does not throw.
  if (err == ENOENT && !path.empty()) {
    std::error_code ec;
    const auto parent = path.parent_path();
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) return win_path_not_found;
  }
  for (const ErrnoMapping& m : kErrnoMappings) {
    // The first row that is usable towards Windows. For example, EROFS gives 5.
    if (m.err == err && m.way != MapWay::to_errno) return m.win;
  }
  // An errno with no row, such as EAGAIN, becomes 31.
  return win_gen_failure;
}

int errno_from_windows_error(int value) {
  for (const ErrnoMapping& m : kErrnoMappings) {
    // For example, 3 gives ENOENT through its to_errno row, and 183 gives EEXIST.
    if (m.win == value && m.way != MapWay::to_windows) return m.err;
  }
  // 0 means no errno stands for the value, as for 11, 23 or 161.
  return 0;
}

boost::system::error_code system_error_code(int err, const std::filesystem::path& path) {
  return {windows_error_from_errno(err, path), system_category()};
}

void throw_error(const boost::system::error_code& code, const std::string& what) {
  // `what` becomes the step in the "what:category:value" text the page reads.
  throw boost::system::system_error(code, what);
}

}  // namespace common
