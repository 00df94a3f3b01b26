// patch::PatchArchive: the reader of the ZIP subset a patch archive is made of. Reads the end
// record and the whole central directory on open, then any item by index: its stored bytes,
// decoded by the entry's method (0 stored, 8 deflate, 12 bzip2, 14 LZMA). Never writes.
//
// Not thread-safe: one thread (the patch thread) at a time.
#pragma once

#include "common/file_handle.hpp"
#include "patch/decoders.hpp"
#include "patch/source.hpp"
#include "patch/step.hpp"
#include "trust/minisign.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace patch {

class PatchArchive {
 public:
  // What the central directory says of one entry.
  struct EntryInfo {
    std::uint16_t method;
    std::uint32_t compressed_size;
    std::uint32_t uncompressed_size;
    std::uint32_t local_offset;  // base already added
  };

  // Opens the archive at path. Steps: "zip.open", "zip.tail.seek", "zip.tail.read",
  // "zip.eocd", "zip.cd.seek", "zip.cd.read", "zip.cd.signature" (also for a directory that
  // ends before its records do). A failed open leaves the reader closed. Call once.
  // Anything but a regular file fails at "zip.open" without blocking (a FIFO, a device: 1920).
  Step open(const std::filesystem::path& path, boost::system::error_code& ec);
  // The same for a file already open for reading; the reader takes it over.
  Step open(common::FileHandle file, boost::system::error_code& ec);

  int item_count() const noexcept { return static_cast<int>(names_.size()); }

  // The item hash field of an entry (patch/item_hash.hpp).
  struct ItemHashes {
    bool present = false;
    bool malformed = false;  // the field is there with a size other than 32 or 64
    trust::Sha256Digest output{};
    std::optional<trust::Sha256Digest> old;
  };
  const ItemHashes& item_hashes(int index) const;

  // The archive comment (where a signed archive keeps its .minisig text).
  const std::string& comment() const noexcept { return comment_; }
  // BLAKE2b-512 of the central directory's bytes as stored in the file.
  const trust::Prehash& directory_prehash() const noexcept { return directory_prehash_; }
  // Whether the directory holds exactly the end record's count of records and nothing after
  // them: only then does a signature over the directory cover every item read.
  bool directory_exact() const noexcept { return directory_exact_; }

  // The stored name, UTF-8 decoded (invalid sequences become U+FFFD). Throws
  // std::out_of_range("file index") for an index outside 0 .. item_count() - 1.
  std::u16string item_name(int index) const;
  EntryInfo entry_info(int index) const;

  // Reads item index into buffer (its old content is replaced), decoded by its method. Steps:
  // "zip.hdr.seek", "zip.hdr.read", "zip.hdr.signature", "zip.data.seek", "zip.data.read",
  // "zip.method" and the decoders' own. Nothing outside the archive file is read; data that
  // would reach past the file's end fails "zip.data.read" with value 0 before anything is
  // allocated for it. A failed read leaves the reader usable.
  Step read_item(int index, Bytes& buffer, boost::system::error_code& ec);

  // Item index as a source of its decoded bytes, read from the archive in chunks as they are
  // asked for: the same steps as read_item, those of the header at once, those of the data
  // (and "zip.data.read" for a file that shrank) while reading. The source reads the archive
  // with pread and stays valid while the archive is open.
  Step open_item(int index, std::unique_ptr<Source>& item, boost::system::error_code& ec);

 private:
  void check_index(int index) const;
  bool seek(std::int32_t position, boost::system::error_code& ec);
  bool read_exactly(void* out, std::size_t n, std::int64_t position, boost::system::error_code& ec);

  common::FileHandle file_;
  std::int64_t file_size_ = 0;  // the real size, to refuse reads past the end up front
  std::int32_t base_ = 0;
  std::string directory_;
  std::vector<std::size_t> entries_;  // offsets of the records inside directory_
  std::vector<std::u16string> names_;
  std::vector<ItemHashes> hashes_;
  std::string comment_;
  trust::Prehash directory_prehash_{};
  bool directory_exact_ = false;
};

}  // namespace patch
