// The page's file functions (launcher.file.*): small text files, removal, listing by wildcard
// and MD5 digests, all under the game root; and the page module FileAPI_Impl that offers them,
// each `async` (run on the background thread, one at a time).
//
// Every function resolves the page's name with resolve_page_path (a name leaving the root fails
// with 161) and throws boost::system::system_error on failure, with the what-text the page
// sees before ":system:<value>". No function leaves a file open. Thread-safe.
#pragma once

#include "bridge/api.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace api {

// Content limit of file_read and file_write: files and texts of this many bytes or more fail
// with 111.
inline constexpr std::size_t kSmallFileLimit = 64;

// Block size of file_md5sum.
inline constexpr std::size_t kMd5BlockSize = 65536;

// The content of a file of at most 63 bytes, decoded from UTF-8 (invalid sequences become
// U+FFFD, one trailing NUL is dropped, a byte-order mark stays). What-text "file_read": the
// open's error, 5 for a folder, 111 for 64 bytes or more, a read error; a read that ends early
// gives "".
std::u16string file_read(const std::filesystem::path& root, const std::string& name);

// Creates the folders above name (what-text "dir.create" on failure), then writes data as
// UTF-8, replacing the file, opened through the move-aside rule. What-text "file_write": 111
// when the UTF-8 text has 64 bytes or more, the open's or the write's error, 0 for a write that
// makes no progress.
void file_write(const std::filesystem::path& root, const std::string& name,
                std::u16string_view data);

// Deletes the file (not a folder: 5). Empty what-text: the page sees ":system:2" for a missing
// file, ":system:3" for a missing folder.
void file_remove(const std::filesystem::path& root, const std::string& name);

// The names in mask's folder matching the last component of mask (wildcard_match), files and
// folders alike, in the order the folder lists them, never "." or "..". No match gives an
// empty list; a missing folder fails with the empty what-text and 3.
std::vector<std::string> file_find(const std::filesystem::path& root, const std::string& mask);

// The MD5 digest of the file as 32 lowercase hexadecimal digits, read in blocks of 64 KiB.
// What-text "md5sum": the open's or a read's error.
std::string file_md5sum(const std::filesystem::path& root, const std::string& name);

// The MD5 digest (lowercase hex) of an open file, read from its current offset to its end in
// blocks of 64 KiB; false with ec set (system category) when a read fails.
bool md5_of_descriptor(int fd, std::string& hex, boost::system::error_code& ec);

// Wildcards of file_find, compared in UTF-16 code units as the Windows file search does:
// "*" matches any run (also empty), "?" exactly one unit, everything else itself (case
// matters). As there, a pattern ending in ".*" also matches a name that ends where the dot
// would stand, so "*.*" matches every name and "readme.*" matches "readme".
bool wildcard_match(std::u16string_view pattern, std::u16string_view name);

// The module's fixed prelude text: launcher.readFile(name) and launcher.writeFile(name, text),
// which report to the page's global on_readFile(name, text) ("" on failure) and
// on_writeFile(name, code) (0, or 1287 on any failure) when those exist.
std::string_view file_prelude();

// The page module "launcher.file": file.read, file.write, file.remove, file.find, file.md5sum,
// and the prelude block above.
class FileAPI_Impl : public bridge::api_base<FileAPI_Impl> {
 public:
  explicit FileAPI_Impl(const bridge::ModuleContext& context) : root_(context.game_root) {}

  static const bridge::FunctionTable& functions();
  static const std::string_view kPreludeText;

  std::u16string read(const std::string& name) { return file_read(root_, name); }
  void write(const std::string& name, const std::u16string& data) { file_write(root_, name, data); }
  void remove(const std::string& name) { file_remove(root_, name); }
  std::vector<std::string> find(const std::string& mask) { return file_find(root_, mask); }
  std::string md5sum(const std::string& name) { return file_md5sum(root_, name); }

 private:
  std::filesystem::path root_;
};

// The module's registry entry.
bridge::ModuleSpec file_api_spec();

}  // namespace api
