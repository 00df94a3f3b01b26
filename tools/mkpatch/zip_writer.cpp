/*
 * Streams a stored-only ZIP archive through a caller-supplied sink. Each add writes an entry's
 * local header and data straight away and appends the matching central directory record to an
 * in-memory buffer. finish then writes that buffer and the end record. offset_ counts the bytes
 * handed to the sink and supplies each entry's header offset and the directory offset, while
 * central_count_ counts the entries. Every limit is checked before any byte is written, so a
 * throwing call leaves the sink and the state unchanged.
 */
#include "zip_writer.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace mkpatch {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kVersionNeeded = 20;  // 2.0: folders
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kDosTime = 0;                        // 00:00:00
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint32_t kDosDirectoryAttribute = 0x10;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;

// Little-endian, low byte first; the parameter is 32-bit so that callers can pass sizes directly,
// and bits above 16 are dropped.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// 0x12345678 is written as the bytes 78 56 34 12.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

// Empty writes never reach the sink; offset_ grows only after the sink returns, so bytes a
// throwing sink rejected are not counted.
void ZipWriter::emit(const std::uint8_t* data, std::size_t n) {
  if (n == 0) return;
  sink_(data, n);
  offset_ += n;
}

void ZipWriter::add(std::string_view name, std::span<const std::uint8_t> data,
                    std::span<const std::uint8_t> extra) {
  // The ZIP length fields are 16-bit, hence the 0xffff limits.
  if (extra.size() > 0xffff) throw ZipLimitError("extra field longer than 65535 bytes");
  if (name.size() > 0xffff) throw ZipLimitError("item name longer than 65535 bytes");
  // The end record stores the entry count in 16 bits.
  if (central_count_ >= kMaxEntries) throw ZipLimitError("more than 65535 items");
  // What this entry adds, plus the least the directory and end record will still need.
  std::uint64_t after = offset_ + kLocalHeaderSize + name.size() + data.size();
  std::uint64_t closing =
      central_.size() + kCentralHeaderSize + name.size() + extra.size() + kEndRecordSize;
  if (after + closing > kMaxArchiveSize) throw ZipLimitError("archive would reach 2 GiB");

  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Pure ASCII names leave bit 11 clear, so the bytes of such entries stay the same whether or not
  // the flag would be read.
  const std::uint16_t flags = ascii ? 0 : kFlagUtf8;
  const std::uint32_t crc = common::crc32(data.data(), data.size());
  // These narrowing casts fit because the check above keeps offset_ and data.size() below 2^31.
  const std::uint32_t size = static_cast<std::uint32_t>(data.size());
  const std::uint32_t header_offset = static_cast<std::uint32_t>(offset_);

  std::vector<std::uint8_t> local;
  local.reserve(kLocalHeaderSize + name.size());
  put32(local, kLocalSignature);
  put16(local, kVersionNeeded);
  put16(local, flags);
  put16(local, 0);  // stored
  put16(local, kDosTime);
  put16(local, kDosDate);
  put32(local, crc);
  // Stored data: the compressed and uncompressed sizes are equal.
  put32(local, size);
  put32(local, size);
  put16(local, static_cast<std::uint32_t>(name.size()));
  put16(local, 0);  // no extra field
  local.insert(local.end(), name.begin(), name.end());
  emit(local.data(), local.size());
  emit(data.data(), data.size());

  put32(central_, kCentralSignature);
  put16(central_, kVersionNeeded);  // made by: MS-DOS attributes, 2.0
  put16(central_, kVersionNeeded);
  put16(central_, flags);
  // Compression method 0, stored.
  put16(central_, 0);
  put16(central_, kDosTime);
  put16(central_, kDosDate);
  put32(central_, crc);
  put32(central_, size);
  put32(central_, size);
  put16(central_, static_cast<std::uint32_t>(name.size()));
  put16(central_, static_cast<std::uint32_t>(extra.size()));
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  // Names ending in '/' (make_folder items) get the DOS directory attribute.
  put32(central_, !name.empty() && name.back() == '/' ? kDosDirectoryAttribute : 0);
  // Taken before the emits above advanced offset_, so it points at this entry's local header.
  put32(central_, header_offset);
  central_.insert(central_.end(), name.begin(), name.end());
  central_.insert(central_.end(), extra.begin(), extra.end());
  ++central_count_;
}

void ZipWriter::finish(const CommentMaker& comment_for) {
  // The comment is built from the finished directory bytes, so it can cover every entry record.
  const std::string comment = comment_for ? comment_for(central_) : std::string();
  if (comment.size() > 8000) throw ZipLimitError("archive comment longer than 8000 bytes");
  // Checked again because add's reservation assumed an empty comment.
  if (offset_ + central_.size() + kEndRecordSize + comment.size() > kMaxArchiveSize) {
    throw ZipLimitError("archive would reach 2 GiB");
  }
  // The directory starts right after the last entry's data.
  const std::uint32_t directory_offset = static_cast<std::uint32_t>(offset_);
  std::vector<std::uint8_t> end;
  put32(end, kEndSignature);
  // Disk numbers 0: a single-disk archive.
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint32_t>(central_count_));
  put16(end, static_cast<std::uint32_t>(central_count_));
  put32(end, static_cast<std::uint32_t>(central_.size()));
  put32(end, directory_offset);
  put16(end, static_cast<std::uint32_t>(comment.size()));
  end.insert(end.end(), comment.begin(), comment.end());
  // Nothing is emitted until the end record is fully built and every check has passed.
  emit(central_.data(), central_.size());
  emit(end.data(), end.size());
}

}  // namespace mkpatch
