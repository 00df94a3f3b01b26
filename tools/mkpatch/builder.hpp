// Builds a patch archive from an old and a new folder tree.
//
// New files become "lzma2_p" items ("bz2" on request), or "raw" when compression does not make
// them smaller. A changed file becomes a "bsdiff_crc2" item when the diff is smaller than the
// file written whole, else it is written whole. Unchanged files give no item. Deletions and
// folders follow make_plan's order. The archive's bytes depend only on the two trees and the
// encoding settings, never on the thread count or timing.
#pragma once

#include "plan.hpp"
#include "trust/minisign.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mkpatch {

struct Options {
  std::filesystem::path old_dir;
  std::filesystem::path new_dir;
  std::filesystem::path output;
  unsigned threads = 1;  // files encoded at once
  bool bz2 = false;      // whole files as "bz2" instead of "lzma2_p"
  unsigned level = 6;    // LZMA preset, 0-9
  // When set and true, the build stops after the files being encoded (std::runtime_error
  // "cancelled"); nothing is left behind.
  const std::atomic<bool>* cancel = nullptr;
  // Signing: each file item records the SHA-256 of the file it writes (and a diff that of the
  // old file) in its central directory record, and the directory is signed with this key in
  // minisign's format, the trusted comment "sequence:N" (patch/item_hash.hpp).
  std::optional<trust::SecretKey> sign_key;
  std::uint64_t sequence = 0;
};

// Items of one kind: "bsdiff_crc2", "lzma2_p", "bz2", "raw", ".delete" (files), "\.delete"
// (folders) and "name/" (new empty folders).
struct KindStats {
  std::size_t items = 0;
  std::uint64_t stored_bytes = 0;  // item data in the archive
  std::uint64_t file_bytes = 0;    // size of the files the items write
};

struct Summary {
  std::map<std::string, KindStats> kinds;
  std::size_t items = 0;
  std::size_t unchanged_files = 0;
  std::uint64_t archive_bytes = 0;
};

struct Progress {
  std::size_t steps_done = 0;
  std::size_t steps_total = 0;
  std::uint64_t bytes_done = 0;  // sizes of the new files handled so far
  std::uint64_t bytes_total = 0;
};

// One file's item, as chosen by encode_file.
struct Encoded {
  bool unchanged = false;
  std::string kind;
  std::vector<std::uint8_t> data;
  // With signing: SHA-256 of the new file, and of the old one for a diff.
  std::optional<trust::Sha256Digest> new_hash;
  std::optional<trust::Sha256Digest> old_hash;
};

// Chooses and builds the item for one file; has_old says whether the old tree has the file
// (old_data is its content). old_data is released once the diff is made, before the whole
// file is compressed, so the two never hold memory at once.
Encoded encode_file(std::vector<std::uint8_t> old_data, bool has_old,
                    std::span<const std::uint8_t> new_data, const Options& options);

// Writes options.output (through a temporary file renamed into place, so a failure leaves no
// partial archive). progress, when set, is called on the calling thread after every step.
// Throws std::runtime_error (TreeError, ZipLimitError, DiffError, file errors with the path in
// the text) or std::bad_alloc.
Summary build_patch(const Options& options,
                    const std::function<void(const Progress&)>& progress = {});

}  // namespace mkpatch
