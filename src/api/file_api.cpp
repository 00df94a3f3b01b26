/*
 * Offers the page's file operations on top of page-path resolution and the beneath-root helpers,
 * and registers them as the async module FileAPI_Impl. Each operation first checks the page's name
 * with resolve_page_path, throwing on failure, then reaches the file again through its relative
 * path beneath an opened root descriptor. file_read and file_write cap content with
 * kSmallFileLimit, file_find filters a folder listing through wildcard_match, and file_md5sum
 * streams the file through md5_of_descriptor. Every error leaves as a thrown system_error carrying
 * the what-text the page sees.
 */
#include "api/file_api.hpp"

#include "api/page_path.hpp"
#include "common/atomic_file.hpp"
#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"
#include "common/text.hpp"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace api {
namespace fs = std::filesystem;

namespace {

// Resolves name under root for the given use and returns the absolute path, or throws ec with what
// as its text; callers that only need the check ignore the result.
fs::path resolve_or_throw(const fs::path& root, const std::string& name, PathUse use,
                          const char* what) {
  boost::system::error_code ec;
  auto path = resolve_page_path(root, name, use, ec);
  if (!path) common::throw_error(ec, what);
  return *path;
}

// Greedy matching that backtracks to the last '*' seen: star is that star's position, mark the
// name position it currently stands for. For "a*c" against "abc", 'a' matches, '*' sets star=1 and
// mark=1, 'c' fails on 'b', so the star takes one more unit (n=2), then 'c' matches and p reaches
// the end.
bool plain_match(std::u16string_view pattern, std::u16string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::u16string_view::npos;
  std::size_t mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      mark = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// Frees the digest context on every return path of md5_of_descriptor.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Closes the listing of file_find on every return path, including the throws inside the read loop.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Wraps the promise-returning launcher.file calls into callback functions, which are called only
// when the page has defined them.
constexpr char kPrelude[] = R"JS(
launcher.readFile = function(name) {
  launcher.file.read(name).then(function(text) {
    if (typeof on_readFile === 'function') on_readFile(name, text);
  }, function() {
    if (typeof on_readFile === 'function') on_readFile(name, '');
  });
};
launcher.writeFile = function(name, text) {
  launcher.file.write(name, text).then(function() {
    if (typeof on_writeFile === 'function') on_writeFile(name, 0);
  }, function() {
    if (typeof on_writeFile === 'function') on_writeFile(name, 1287);
  });
};
)JS";

// Opens name beneath the root for reading (a link leading out fails with 161), without blocking
// on a special file, which fails with 1920 before any read.
common::FileHandle open_for_reading(const fs::path& root, const std::string& name, struct stat& st,
                                    const char* what) {
  // The resolved path is discarded: this call only rejects bad names before anything is opened.
  resolve_or_throw(root, name, PathUse::read, what);
  boost::system::error_code ec;
  const auto rel = page_relative_path(name, ec);
  if (!rel) common::throw_error(ec, what);
  const common::FileHandle dir = common::open_root(root, ec);
  if (!dir) common::throw_error(ec, what);
  common::FileHandle file = common::open_regular_beneath(dir.get(), *rel, st, ec);
  if (!file) common::throw_error(ec, what);
  return file;
}

}  // namespace

std::u16string file_read(const fs::path& root, const std::string& name) {
  boost::system::error_code ec;
  struct stat st {};
  common::FileHandle file = open_for_reading(root, name, st, "file_read");
  // The descriptor was opened and filled st, so a folder is rejected by its mode here rather than
  // by a read.
  if (S_ISDIR(st.st_mode))
    common::throw_error(common::win_error_code(common::win_access_denied), "file_read");
  // Checked before reading so the fixed buffer below can hold the whole file: 63 bytes are read,
  // 64 throw.
  if (st.st_size >= static_cast<off_t>(kSmallFileLimit)) {
    common::throw_error(common::win_error_code(common::win_buffer_overflow), "file_read");
  }
  char buffer[kSmallFileLimit];
  const auto size = static_cast<std::size_t>(st.st_size);
  if (!file.read_exactly(buffer, size, ec)) {
    if (ec) common::throw_error(ec, "file_read");
    // read_exactly returned false without an error, so fewer than st_size bytes were left.
    return {};  // the file shrank while we read it
  }
  return common::utf8_to_utf16(std::string_view(buffer, size));
}

void file_write(const fs::path& root, const std::string& name, std::u16string_view data) {
  resolve_or_throw(root, name, PathUse::write, "file_write");
  boost::system::error_code ec;
  // From here on every name is resolved beneath the open root, so a link flipped to lead
  // outside after the check above still fails (161) instead of writing there.
  const auto rel = page_relative_path(name, ec);
  if (!rel) common::throw_error(ec, "file_write");
  const common::FileHandle dir = common::open_root(root, ec);
  if (!dir) common::throw_error(ec, "file_write");
  // Folders are created before the size check below, so a text that is too long still leaves them
  // in place. The returned step names the failing stage and becomes the what-text.
  if (auto step = common::create_directories_beneath(dir.get(), *rel, false, ec))
    common::throw_error(ec, *step);
  const std::string bytes = common::utf16_to_utf8(data);
  if (bytes.size() >= kSmallFileLimit) {
    common::throw_error(common::win_error_code(common::win_buffer_overflow), "file_write");
  }
  // A new file renamed over the old one: the old file is never truncated in place, so a program
  // that runs or maps it keeps its bytes.
  if (!common::write_file_atomic_beneath(dir.get(), *rel, bytes.data(), bytes.size(), ec)) {
    // A failure without an error code is thrown with the success value.
    common::throw_error(ec ? ec : common::win_error_code(common::win_success), "file_write");
  }
}

void file_remove(const fs::path& root, const std::string& name) {
  // The resolved path serves only as the path attached to an unlink error.
  const fs::path path = resolve_or_throw(root, name, PathUse::remove, "");
  boost::system::error_code ec;
  const auto rel = page_relative_path(name, ec);
  if (!rel) common::throw_error(ec, "");
  const common::FileHandle dir = common::open_root(root, ec);
  if (!dir) common::throw_error(ec, "");
  // Gives the descriptor of the folder holding the last component, plus that component's name, so
  // the unlink below is resolved beneath root.
  auto entry = common::open_parent_beneath(dir.get(), *rel, ec);
  if (!entry) common::throw_error(ec, "");
  // Flag 0 asks unlinkat to remove a non-folder entry; for a folder it fails and errno becomes the
  // code.
  if (::unlinkat(entry->dir.get(), entry->name.c_str(), 0) != 0)
    common::throw_error(common::system_error_code(errno, path), "");
}

std::vector<std::string> file_find(const fs::path& root, const std::string& mask) {
  const fs::path path = resolve_or_throw(root, mask, PathUse::read, "");
  const fs::path folder = path.parent_path();
  // Only the last component carries wildcards; the folder part is opened as resolved.
  const std::u16string pattern = common::utf8_to_utf16(path.filename().native());

  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    const int err = errno;
    // The folder itself is missing (or is no folder): the search reports the path not found.
    const auto code = (err == ENOENT || err == ENOTDIR)
                          ? common::win_error_code(common::win_path_not_found)
                          : common::system_error_code(err, folder);
    common::throw_error(code, "");
  }
  std::vector<std::string> names;
  // Comes after opendir, so a missing folder is still reported for an empty pattern.
  if (pattern.empty()) return names;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) common::throw_error(common::system_error_code(errno), "");
      break;
    }
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    if (wildcard_match(pattern, common::utf8_to_utf16(entry_name))) names.emplace_back(entry_name);
  }
  return names;
}

bool md5_of_descriptor(int fd, std::string& hex, boost::system::error_code& ec) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    ec = common::win_error_code(common::win_not_enough_memory);
    return false;
  }
  // Allocated on the heap because a 64 KiB block is large for the stack.
  auto buffer = std::make_unique<unsigned char[]>(kMd5BlockSize);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), kMd5BlockSize);
    if (got < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      ec = common::system_error_code(errno);
      return false;
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  hex.clear();
  // Each digest byte becomes two digits, high nibble first: 0xA5 gives "a5", so MD5's 16 bytes
  // give 32 characters.
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  ec.clear();
  return true;
}

std::string file_md5sum(const fs::path& root, const std::string& name) {
  boost::system::error_code ec;
  struct stat st {};
  common::FileHandle file = open_for_reading(root, name, st, "md5sum");
  std::string hex;
  const bool ok = md5_of_descriptor(file.get(), hex, ec);
  // Closed before the throw, so neither outcome leaves the file open.
  file.close();
  if (!ok) common::throw_error(ec, "md5sum");
  return hex;
}

bool wildcard_match(std::u16string_view pattern, std::u16string_view name) {
  // "*.*" against "readme" fails here because the name has no dot, then the second test matches
  // "readme" against "*".
  if (plain_match(pattern, name)) return true;
  // "name.*" also matches "name": the dot and what follows may be absent altogether.
  return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
         plain_match(pattern.substr(0, pattern.size() - 2), name);
}

std::string_view file_prelude() {
  // sizeof counts the terminating NUL of the array, which the view leaves out.
  return {kPrelude, sizeof kPrelude - 1};
}

const std::string_view FileAPI_Impl::kPreludeText = file_prelude();

const bridge::FunctionTable& FileAPI_Impl::functions() {
  using M = FileAPI_Impl;
  using bridge::CallKind;
  // Built once, on the first call, and shared by every later one; each entry runs asynchronously.
  static const bridge::FunctionTable table = {
      bridge::fn("file.read", "fileName", "Read file. Returns file text promise", CallKind::async,
                 &M::read),
      bridge::fn("file.write", "fileName, data", "Write text to file", CallKind::async, &M::write),
      bridge::fn("file.remove", "fileName", "Remove file", CallKind::async, &M::remove),
      bridge::fn("file.find", "mask", "Find files", CallKind::async, &M::find),
      bridge::fn("file.md5sum", "fileName", "Return MD5 hexdigest of file", CallKind::async,
                 &M::md5sum),
  };
  return table;
}

bridge::ModuleSpec file_api_spec() {
  return bridge::module_spec<FileAPI_Impl>("FileAPI_Impl");
}

}  // namespace api
