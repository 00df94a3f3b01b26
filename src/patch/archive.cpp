/*
 * Reads a ZIP archive that may carry bytes before its first entry. open finds the end record in
 * the file's last 8 KiB or less, works out that leading offset and reads the whole central
 * directory into memory. It hashes the directory's bytes, shifts every record's local header
 * offset in place, and decodes each name and item hash field. Item calls go through the in-memory
 * records: open_item checks the local header, bounds the stored data against the file size and
 * wraps a pread-based StoredBytes in the decoder for the entry's method. open must succeed before
 * any item call, since the other members assume its records.
 */
#include "patch/archive.hpp"

#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "patch/item_hash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace patch {
namespace {

using boost::system::error_code;

// Signatures of the ZIP end record, central directory record and local header; the sizes below are
// their fixed parts.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kTailMax = 8192;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kRecordSize = 46;
constexpr std::size_t kLocalSize = 30;

std::uint16_t le16(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  // Little-endian: the bytes 0x34 0x12 give 0x1234.
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t le32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  // The top byte is widened to 32 bits before its shift, so a value of 0x80 or more does not shift
  // into an int's sign bit.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void put_le32(void* p, std::uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  // Writes the low byte first, the inverse of le32.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

// count bytes of the archive from position on, read with pread as they are asked for.
class StoredBytes final : public Source {
 public:
  StoredBytes(int fd, std::int64_t position, std::uint64_t count)
      : fd_(fd), position_(position), left_(count) {}
  Step read(std::uint8_t* out, std::size_t n, std::size_t& got, error_code& ec) override {
    got = 0;
    // Clamped to what is left of the entry. At the entry's end n becomes 0, and the read returns
    // got 0 with no step.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    while (got < n) {
      const ssize_t part = ::pread(fd_, out + got, n - got, position_);
      // A read interrupted by a signal is retried at the same position.
      if (part < 0 && errno == EINTR) continue;
      if (part < 0) {
        ec = common::system_error_code(errno);
        return "zip.data.read";
      }
      if (part == 0) {  // the file shrank under us
        ec = no_error();
        return "zip.data.read";
      }
      got += static_cast<std::size_t>(part);
      position_ += part;
      left_ -= static_cast<std::uint64_t>(part);
    }
    return std::nullopt;
  }
  // Moves the position only: a file that shrank shows at the next read.
  Step skip(std::uint64_t n, std::uint64_t& skipped, error_code&) override {
    // Clamped like read, so skipping past the entry's end stops at its end.
    skipped = std::min(n, left_);
    position_ += static_cast<std::int64_t>(skipped);
    left_ -= skipped;
    return std::nullopt;
  }

 private:
  int fd_;
  std::int64_t position_;
  std::uint64_t left_;
};

// The item hash field among an entry's extra fields, if there.
void read_hashes(std::string_view extra, PatchArchive::ItemHashes& out) {
  // Each extra field is a 2-byte id and a 2-byte size followed by that many bytes.
  while (extra.size() >= 4) {
    const std::uint16_t id = le16(extra.data());
    const std::size_t size = le16(extra.data() + 2);
    // substr shortens data when the field claims more bytes than remain, which the size checks
    // below detect.
    const std::string_view data = extra.substr(4, size);
    if (id == kItemHashField) {
      out.present = true;
      // A 32-byte field holds only the output hash; a 64-byte field adds the old hash in its
      // second half.
      out.malformed = (size != 32 && size != 64) || data.size() != size;
      if (out.malformed) return;
      std::copy_n(data.begin(), 32, out.output.begin());
      if (size == 64) {
        out.old.emplace();
        std::copy_n(data.begin() + 32, 32, out.old->begin());
      }
      return;
    }
    // A truncated field that is not the hash field ends the walk; fields after it cannot be
    // located.
    if (data.size() != size) return;
    extra.remove_prefix(4 + size);
  }
}

}  // namespace

const PatchArchive::ItemHashes& PatchArchive::item_hashes(int index) const {
  check_index(index);
  return hashes_[static_cast<std::size_t>(index)];
}

bool PatchArchive::seek(std::int32_t position, error_code& ec) {
  // Positions are signed 32-bit, as the system call of the format's home takes them.
  if (position < 0) {
    ec = common::win_error_code(common::win_negative_seek);
    return false;
  }
  // read_exactly reads from the file's current position and uses its position argument only for
  // the bound, so every read is preceded by a seek to that position.
  if (::lseek(file_.get(), position, SEEK_SET) < 0) {
    ec = common::system_error_code(errno);
    return false;
  }
  return true;
}

bool PatchArchive::read_exactly(void* out, std::size_t n, std::int64_t position, error_code& ec) {
  // A read that would pass the end of the file fails as the end of file would (value 0), but
  // before a buffer of a size taken from the archive is allocated.
  if (position + static_cast<std::int64_t>(n) > file_size_) return false;
  return file_.read_exactly(out, n, ec);
}

Step PatchArchive::open(const std::filesystem::path& path, error_code& ec) {
  struct stat st {};
  // open_regular_file fills st, but the overload below stats the handle again itself.
  common::FileHandle file = common::open_regular_file(path, st, ec);
  if (!file) return "zip.open";
  return open(std::move(file), ec);
}

Step PatchArchive::open(common::FileHandle file, error_code& ec) {
  ec = no_error();
  file_ = std::move(file);
  struct stat st {};
  const bool stat_failed = ::fstat(file_.get(), &st) != 0;
  if (stat_failed || !S_ISREG(st.st_mode)) {
    // A folder opens for reading here but is no file to read: refused as at its open.
    ec = stat_failed           ? common::system_error_code(errno)
         : S_ISDIR(st.st_mode) ? common::system_error_code(EISDIR)
                               : common::win_error_code(common::win_cant_access_file);
    file_.close();
    return "zip.open";
  }
  ec = no_error();
  file_size_ = st.st_size;
  // Clearing the directory on every failure leaves the reader closed, as the header promises.
  const auto fail = [&](const char* step) -> Step {
    file_.close();
    directory_.clear();
    return step;
  };

  const auto size = static_cast<std::uint32_t>(st.st_size);
  // The end record and its comment are searched for only in the last 8192 bytes: for a 100000-byte
  // file, bytes 91808 onwards.
  const std::uint32_t tail_size = size <= kTailMax ? size : kTailMax;
  const std::uint32_t tail_start = size - tail_size;
  if (!seek(static_cast<std::int32_t>(tail_start), ec)) return fail("zip.tail.seek");
  std::string tail(tail_size, '\0');
  if (!read_exactly(tail.data(), tail_size, tail_start, ec)) return fail("zip.tail.read");

  std::size_t end = 0;
  bool found = false;
  // Scans backwards from the last offset where a 22-byte record fits, so the last signature in the
  // tail wins. A tail shorter than 22 bytes runs no iteration and fails below.
  for (std::size_t i = tail_size >= kEndSize ? tail_size - kEndSize + 1 : 0; i-- > 0;) {
    if (le32(&tail[i]) == kEndSignature) {
      end = i;
      found = true;
      break;
    }
  }
  if (!found) {
    ec = common::win_error_code(common::win_bad_format);
    return fail("zip.eocd");
  }
  // Offset 10 of the end record holds the total record count, 12 the directory size, 16 its offset
  // and 20 the comment length.
  const std::uint16_t count = le16(&tail[end + 10]);
  const std::size_t comment_length = le16(&tail[end + 20]);
  // A comment longer than the bytes after the record is clipped to those bytes.
  comment_ = tail.substr(end + kEndSize, std::min(comment_length, tail_size - end - kEndSize));
  const std::uint32_t directory_size = le32(&tail[end + 12]);
  const std::uint32_t directory_offset = le32(&tail[end + 16]);
  const std::uint32_t end_position = tail_start + static_cast<std::uint32_t>(end);
  // base_ counts the bytes in front of the archive. With the end record at 5000, a directory of
  // 1000 bytes and a stated offset of 3900, base_ is 100 and the directory starts at 4000.
  base_ = static_cast<std::int32_t>(end_position - directory_size - directory_offset);

  const std::uint32_t directory_position = static_cast<std::uint32_t>(base_) + directory_offset;
  if (!seek(static_cast<std::int32_t>(directory_position), ec)) return fail("zip.cd.seek");
  directory_.assign(0, '\0');
  // Checked before the resize, so a directory size taken from the file cannot cause an allocation
  // larger than the file.
  if (directory_position + static_cast<std::int64_t>(directory_size) > file_size_)
    return fail("zip.cd.read");
  directory_.resize(directory_size);
  if (!read_exactly(directory_.data(), directory_size, directory_position, ec))
    return fail("zip.cd.read");

  // Hashed before the loop below adds base_ to the offsets, so the hash covers the bytes as stored
  // in the file.
  directory_prehash_ = trust::blake2b512(directory_.data(), directory_.size());
  // Sized from the end record's count; item_count reads names_, so clearing names_ on failure
  // leaves zero items.
  entries_.assign(count, 0);
  names_.assign(count, std::u16string());
  hashes_.assign(count, ItemHashes());
  std::size_t p = 0;
  for (std::size_t k = 0; k < count; ++k) {
    // A record whose fixed part does not fit, or a count larger than the records present,
    // is a record without its signature.
    if (p > directory_.size() || directory_.size() - p < kRecordSize ||
        le32(&directory_[p]) != kDirectorySignature) {
      ec = common::win_error_code(common::win_bad_format);
      entries_.clear();
      names_.clear();
      return fail("zip.cd.signature");
    }
    // Record offsets 28, 30 and 32 hold the name, extra field and comment lengths; 42 holds the
    // local header offset.
    const std::size_t name_length = le16(&directory_[p + 28]);
    const std::size_t extra_length = le16(&directory_[p + 30]);
    const std::size_t record_comment = le16(&directory_[p + 32]);
    const std::size_t name_start = p + kRecordSize;
    // A name reaching past the directory is clipped at its end; the extra field is clipped the
    // same way.
    const std::size_t name_end = std::min(name_start + name_length, directory_.size());
    // The local offset is rewritten in place with base_ added, so entry_info and open_item see
    // real file positions.
    put_le32(&directory_[p + 42], le32(&directory_[p + 42]) + static_cast<std::uint32_t>(base_));
    entries_[k] = p;
    names_[k] = common::utf8_to_utf16(
        std::string_view(directory_).substr(name_start, name_end - name_start));
    read_hashes(std::string_view(directory_)
                    .substr(name_end, std::min(extra_length, directory_.size() - name_end)),
                hashes_[k]);
    // Advances by the declared lengths; the next record's check or directory_exact_ catches
    // lengths that do not fit.
    p += kRecordSize + name_length + extra_length + record_comment;
  }
  // False when the lengths stop short of the directory's end or run past it.
  directory_exact_ = p == directory_.size();
  return std::nullopt;
}

void PatchArchive::check_index(int index) const {
  if (index < 0 || index >= item_count()) throw std::out_of_range("file index");
}

std::u16string PatchArchive::item_name(int index) const {
  check_index(index);
  return names_[static_cast<std::size_t>(index)];
}

PatchArchive::EntryInfo PatchArchive::entry_info(int index) const {
  check_index(index);
  const char* record = &directory_[entries_[static_cast<std::size_t>(index)]];
  // Record offsets 10, 20, 24 and 42: method, compressed size, uncompressed size and the rebased
  // local offset.
  return EntryInfo{le16(record + 10), le32(record + 20), le32(record + 24), le32(record + 42)};
}

Step PatchArchive::read_item(int index, Bytes& buffer, error_code& ec) {
  std::unique_ptr<Source> item;
  if (Step step = open_item(index, item, ec)) return step;
  return read_all(*item, buffer, ec);
}

Step PatchArchive::open_item(int index, std::unique_ptr<Source>& item, error_code& ec) {
  // Reset first, so every failure leaves item empty.
  item.reset();
  const EntryInfo entry = entry_info(index);
  const auto offset = static_cast<std::int32_t>(entry.local_offset);
  if (!seek(offset, ec)) return "zip.hdr.seek";
  unsigned char header[kLocalSize];
  if (!read_exactly(header, kLocalSize, offset, ec)) return "zip.hdr.read";
  if (le32(header) != kLocalSignature) {
    ec = common::win_error_code(common::win_bad_format);
    return "zip.hdr.signature";
  }
  // The data follows the 30-byte local header and that header's own name and extra lengths
  // (offsets 26 and 28), which may differ from the directory's.
  const auto data_position =
      static_cast<std::int32_t>(entry.local_offset + static_cast<std::uint32_t>(kLocalSize) +
                                le16(header + 26) + le16(header + 28));
  if (!seek(data_position, ec)) return "zip.data.seek";
  // Bounded before any decoder is built, so a stored size taken from the archive allocates nothing
  // for data that is not in the file.
  if (data_position + static_cast<std::int64_t>(entry.compressed_size) > file_size_)
    return "zip.data.read";
  auto stored = std::make_unique<StoredBytes>(file_.get(), data_position, entry.compressed_size);
  switch (entry.method) {
    case 0:
      item = std::move(stored);
      return std::nullopt;
    case 8:
      item = deflate_entry(std::move(stored), entry.uncompressed_size);
      return std::nullopt;
    case 12:
      item = bzip2_entry(std::move(stored), entry.uncompressed_size);
      return std::nullopt;
    case 14:
      // The LZMA decoder also takes the compressed size and can fail itself, returning its own
      // step.
      return lzma_entry(std::move(stored), entry.compressed_size, entry.uncompressed_size, item,
                        ec);
    default:
      // An unknown method has no system error, so only the step reports it.
      ec = no_error();
      return "zip.method";
  }
}

}  // namespace patch
