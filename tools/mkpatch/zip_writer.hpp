// Writes a patch archive: a ZIP file whose entries are all stored (method 0), in the subset
// the patcher reads (no ZIP64, no data descriptors). The central directory may carry an extra
// field per entry and the end record a comment (a signed archive's signature).
//
// Entries carry a fixed time stamp (1980-01-01 00:00), so equal input gives equal bytes. Names
// are UTF-8; entries whose name is not plain ASCII set the UTF-8 flag (bit 11) so that other
// ZIP readers decode them the same way. Not thread-safe: one writer per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mkpatch {

// Raised when an entry or the archive would break a limit of the format the patcher reads.
class ZipLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The archive as a whole stays below 2 GiB (the patcher seeks with signed 32-bit positions)
// and holds at most 65535 entries.
inline constexpr std::uint64_t kMaxArchiveSize = 0x7fffffffu;
inline constexpr std::size_t kMaxEntries = 65535;

class ZipWriter {
 public:
  // Receives the archive's bytes in order; it reports its own failures by throwing.
  using Sink = std::function<void(const std::uint8_t* data, std::size_t n)>;

  explicit ZipWriter(Sink sink) : sink_(std::move(sink)) {}

  // Appends one stored entry. Throws ZipLimitError (nothing written) when the name is longer
  // than 65535 bytes or the entry would push the archive past its limits.
  // extra goes into the entry's central directory record only.
  void add(std::string_view name, std::span<const std::uint8_t> data,
           std::span<const std::uint8_t> extra = {});

  // Writes the central directory and the end record, whose comment comment_for makes from the
  // directory's bytes when given. Throws ZipLimitError when they would push the archive past
  // 2 GiB or the comment is longer than 8000 bytes (the reader looks for the end record in
  // the last 8 KiB).
  using CommentMaker = std::function<std::string(std::span<const std::uint8_t> directory)>;
  void finish(const CommentMaker& comment_for = {});

  // Bytes written so far.
  std::uint64_t size() const { return offset_; }
  std::size_t entries() const { return central_count_; }

 private:
  void emit(const std::uint8_t* data, std::size_t n);
  Sink sink_;
  std::uint64_t offset_ = 0;
  std::vector<std::uint8_t> central_;
  std::size_t central_count_ = 0;
};

}  // namespace mkpatch
