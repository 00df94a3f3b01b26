#include "patch/bsdiff.hpp"

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "patch/target_file.hpp"

#include <bzlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace patch::bsdiff {
namespace {

using boost::system::error_code;

std::uint32_t le32(const std::uint8_t* b) {
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// One bzip2 stream over a region of the patch, ended on every path.
class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (started_) BZ2_bzDecompressEnd(&stream_);
  }

  int start(const std::uint8_t* data, std::size_t size) {
    const int result = BZ2_bzDecompressInit(&stream_, 0, 0);
    started_ = result == BZ_OK;
    static char no_input;
    stream_.next_in =
        size == 0 ? &no_input : reinterpret_cast<char*>(const_cast<std::uint8_t*>(data));
    stream_.avail_in = static_cast<unsigned>(size);
    return result;
  }

  // Decodes exactly n bytes into out with one decoder call. A stream whose input runs out first
  // fails: the control stream with value 0, the diff and extra streams with BZ_UNEXPECTED_EOF
  // (bz2 category).
  bool decode(std::uint8_t* out, std::uint32_t n, bool control, error_code& ec) {
    if (n == 0) return true;
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = n;
    const int result = BZ2_bzDecompress(&stream_);
    const bool filled = stream_.avail_out == 0;
    if (result == BZ_STREAM_END) {
      ec = filled ? no_error() : bz2::make_error(BZ_STREAM_END);
      return filled;
    }
    if (result == BZ_OK) {
      ec = bz2::make_error(filled || control ? BZ_OK : BZ_UNEXPECTED_EOF);
      return filled;
    }
    ec = bz2::make_error(result);
    return false;
  }

 private:
  bz_stream stream_{};
  bool started_ = false;
};

Step read_old(const std::filesystem::path& target, Bytes& old, error_code& ec) {
  common::FileHandle file =
      common::open_file(target, common::access_read, common::Disposition::open_existing, ec);
  if (!file) return "old.read";
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    ec = common::system_error_code(errno);
    return "old.read";
  }
  ec = no_error();
  old.resize(static_cast<std::uint32_t>(st.st_size));
  if (!file.read_exactly(old.data(), old.size(), ec)) return "old.read";
  return std::nullopt;
}

}  // namespace

std::int32_t read_number(const std::uint8_t* p) {
  const std::uint32_t low = le32(p);
  return static_cast<std::int32_t>((p[7] & 0x80) ? 0u - low : low);
}

Step apply_in_memory(const Bytes& old, const Bytes& patch, Mode mode, Bytes& result,
                     error_code& ec) {
  const std::size_t n = patch.size();
  if (n < 8 || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) {
    ec = no_error();
    return "bsdiff.signature";
  }
  if (mode != Mode::plain && common::crc32(old.data(), old.size()) != le32(&patch[n - 4])) {
    ec = no_error();
    return "bsdiff.crc_old";
  }
  if (n < 32) {
    ec = no_error();
    return "bsdiff.header";
  }
  const std::int32_t control_size = read_number(&patch[8]);
  const std::int32_t diff_size = read_number(&patch[16]);
  const std::int32_t new_size = read_number(&patch[24]);
  if (control_size < 0 || diff_size < 0 || new_size < 0 ||
      32 + static_cast<std::int64_t>(control_size) + diff_size > static_cast<std::int64_t>(n)) {
    ec = no_error();
    return "bsdiff.header";
  }
  result.assign_zeros(static_cast<std::size_t>(new_size) + 1);

  const std::uint8_t* control_data = patch.data() + 32;
  const std::uint8_t* diff_data = control_data + control_size;
  const std::uint8_t* extra_data = diff_data + diff_size;
  Stream control, diff, extra;
  if (const int r = control.start(control_data, control_size); r != BZ_OK) {
    ec = bz2::make_error(r);
    return "control.open";
  }
  if (const int r = diff.start(diff_data, diff_size); r != BZ_OK) {
    ec = bz2::make_error(r);
    return "diff.open";
  }
  if (const int r = extra.start(extra_data, n - 32 - control_size - diff_size); r != BZ_OK) {
    ec = bz2::make_error(r);
    return "extra.open";
  }

  const auto old_size = static_cast<std::int64_t>(old.size());
  std::int32_t new_pos = 0;
  std::int32_t old_pos = 0;
  const auto advance = [](std::int32_t pos, std::int32_t by) {  // 32-bit, wrapping
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(pos) +
                                     static_cast<std::uint32_t>(by));
  };
  while (new_pos < new_size) {
    std::uint8_t triple[24];
    if (!control.decode(triple, sizeof triple, true, ec)) return "bsdiff.ctrl.bz2";
    const std::int32_t x = read_number(triple);
    const std::int32_t y = read_number(triple + 8);
    const std::int32_t z = read_number(triple + 16);

    if (x < 0 || static_cast<std::int64_t>(new_pos) + x > new_size) return "bsdiff.ctrl.diff";
    std::uint8_t* out = result.data() + new_pos;
    if (!diff.decode(out, static_cast<std::uint32_t>(x), false, ec)) return "bsdiff.diff.bz2";
    // Add the old bytes where old_pos + i falls inside the old content.
    const std::int64_t first = std::max<std::int64_t>(0, -static_cast<std::int64_t>(old_pos));
    const std::int64_t last = std::min<std::int64_t>(x, old_size - old_pos);
    for (std::int64_t i = first; i < last; ++i)
      out[i] = static_cast<std::uint8_t>(out[i] + old[static_cast<std::size_t>(old_pos + i)]);
    new_pos += x;
    old_pos = advance(old_pos, x);

    if (y < 0 || static_cast<std::int64_t>(new_pos) + y > new_size) return "bsdiff.ctrl.extra";
    if (!extra.decode(result.data() + new_pos, static_cast<std::uint32_t>(y), false, ec))
      return "bsdiff.extra.bz2";
    new_pos += y;
    old_pos = advance(old_pos, z);
  }
  result.resize(static_cast<std::size_t>(new_size));
  if (mode == Mode::crc_both && common::crc32(result.data(), result.size()) != le32(&patch[n - 8]))
    return "bsdiff.crc_new";
  return std::nullopt;
}

Step apply(const std::filesystem::path& target, const Bytes& patch, Mode mode, error_code& ec) {
  if (patch.size() < 8 || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) {
    ec = no_error();
    return "bsdiff.signature";
  }
  Bytes old;
  if (Step step = read_old(target, old, ec)) return step;
  Bytes result;
  if (Step step = apply_in_memory(old, patch, mode, result, ec)) return step;
  old = Bytes();  // the old content is no longer needed while the new one is written

  common::AtomicFile out;
  if (!open_target(out, target, ec)) return "new.open";
  if (!out.handle().write_all(result.data(), result.size(), ec)) return "new.write";
  if (!out.commit(ec)) return "new.write";
  return std::nullopt;
}

}  // namespace patch::bsdiff
