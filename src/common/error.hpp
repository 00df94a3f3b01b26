// Error values the page sees, and the one rule for reporting failure in the launcher.
//
// The rule, from the bottom up:
//   1. A function that does one thing that can fail returns its result in a form that can be
//      tested (a bool, a FileHandle that may be invalid, an optional or an empty path) and takes
//      `boost::system::error_code& ec` after its inputs (only defaulted options follow it): on
//      failure the result says so and ec holds the value, a Windows value in system_category()
//      for anything the system refused. On success ec is cleared, as std::filesystem does; a
//      function that leaves it untouched, or fails without a value of its own, says so
//      (FileHandle::read_exactly at end of file).
//   2. A function that runs several steps returns, beside ec, the name of the step that failed
//      (std::optional<std::string>: std::nullopt on success, else a short dotted name such as
//      "dir.create" or "zip.hdr.seek"); the patcher calls this type patch::Step. The first
//      failing step ends the operation and its ec travels up unchanged.
//   3. Only the page-module boundary throws: the handlers of the page modules and the objects
//      they drive call for call (patch::Patcher, torrent::Client). They turn (step or
//      operation name, ec) into boost::system::system_error through throw_error. Below the
//      boundary nothing throws except std::bad_alloc and a broken precondition
//      (std::out_of_range, std::invalid_argument with a short what-text).
//   4. Work that ends later (a download, a torrent alert) reports its failure in its result or
//      its record as a value of the same categories, never by throwing on another thread.
//   5. What the page sees: a thrown system_error becomes "what:category:value"
//      ("zip.open:system:2", "n/a:net:-3"); any other std::exception its what-text; anything
//      else "UNKNOWN_ERROR" (bridge/api.hpp).
//
// The values: the page reads texts such as "zip.open:system:2": the "system" category here
// carries the Windows error values on every platform, so the vendor's page works unchanged.
// One table maps errno to them and back. The "net" category carries the engine's negative
// network error numbers and HTTP status codes; its message is the value in decimal.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>
#include <string>

namespace common {

// Windows error values used by the launcher and its page.
enum WinError : int {
  win_success = 0,
  win_invalid_function = 1,
  win_file_not_found = 2,
  win_path_not_found = 3,
  win_too_many_open_files = 4,
  win_access_denied = 5,
  win_invalid_handle = 6,
  win_not_enough_memory = 8,
  win_bad_format = 11,  // structural faults of our own formats
  win_invalid_data = 13,
  win_outofmemory = 14,
  win_write_protect = 19,
  win_not_ready = 21,  // the device is not ready (the torrent client is not running)
  win_crc = 23,
  win_write_fault = 29,
  win_read_fault = 30,
  win_gen_failure = 31,
  win_sharing_violation = 32,
  win_lock_violation = 33,
  win_handle_eof = 38,
  win_handle_disk_full = 39,
  win_not_supported = 50,
  win_file_exists = 80,
  win_invalid_parameter = 87,
  win_broken_pipe = 109,
  win_open_failed = 110,
  win_buffer_overflow = 111,  // a value exceeds its limit
  win_disk_full = 112,
  win_insufficient_buffer = 122,
  win_invalid_name = 123,
  win_negative_seek = 131,
  win_dir_not_empty = 145,
  win_bad_pathname = 161,  // a path leaves the game root
  win_busy = 170,
  win_already_exists = 183,
  win_filename_exced_range = 206,
  win_directory = 267,  // the directory name is invalid
  win_operation_aborted = 995,
  win_io_device = 1117,
  win_too_many_links = 1142,
  win_element_not_found = 1168,
  win_invalid_window_handle = 1400,
  win_timeout = 1460,
  win_cant_access_file = 1920,  // a special file (FIFO, device, socket) where a file is wanted
  win_socket_access = 10013,    // a socket access forbidden by its permissions
  win_address_in_use = 10048,
  win_address_not_available = 10049,
};

// The category named "system" carrying Windows values; message() gives the system's own text
// for the value ("The system cannot find the file specified." for 2).
const boost::system::error_category& system_category() noexcept;

// The category named "net": the engine's network error numbers (negative) and HTTP status
// codes (positive); message() is the value in decimal.
const boost::system::error_category& net_category() noexcept;

// errno → Windows value. ENOENT is 3 (path not found) when `path` is given and its parent
// folder is missing, otherwise 2. Unknown errno values map to 31 (general failure).
int windows_error_from_errno(int err, const std::filesystem::path& path = {});

// Windows value → the errno chosen to stand for it (the way back of the same table), or 0 when
// none does (values such as 11, 23 or 161 that only the launcher's own checks give).
int errno_from_windows_error(int value);

// The error code for errno `err` in the "system" category.
boost::system::error_code system_error_code(int err, const std::filesystem::path& path = {});

// An error code with a Windows value in the "system" category.
inline boost::system::error_code win_error_code(int value) {
  return {value, system_category()};
}
inline boost::system::error_code net_error_code(int value) {
  return {value, net_category()};
}

// Whether ec carries an errno value: Boost's generic or system category (libtorrent, Asio and
// Boost's own calls report the operating system's errors in either).
inline bool is_errno_error(const boost::system::error_code& ec) {
  return ec.category() == boost::system::generic_category() ||
         ec.category() == boost::system::system_category();
}

// Throws boost::system::system_error(code, what): the page sees "what:category:value".
[[noreturn]] void throw_error(const boost::system::error_code& code, const std::string& what);

}  // namespace common
