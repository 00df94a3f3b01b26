#include "patch/bsdiff.hpp"

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "patch/target_file.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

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
  // (bz2 category). A stream that has ended fails any further byte with BZ_STREAM_END.
  bool decode(std::uint8_t* out, std::uint32_t n, bool control, error_code& ec) {
    if (n == 0) return true;
    if (ended_) {
      ec = bz2::make_error(BZ_STREAM_END);
      return false;
    }
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = n;
    const int result = BZ2_bzDecompress(&stream_);
    const bool filled = stream_.avail_out == 0;
    if (result == BZ_STREAM_END) {
      ended_ = true;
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
  bool ended_ = false;
};

// The old content, read at any position: from memory or from the installed file with pread.
class OldContent {
 public:
  virtual ~OldContent() = default;
  virtual std::int64_t size() const = 0;
  // Reads n bytes at position (inside the content); false with ec set on a read failure.
  virtual bool read(std::int64_t position, std::uint8_t* out, std::size_t n, error_code& ec) = 0;
};

class OldInMemory final : public OldContent {
 public:
  explicit OldInMemory(const Bytes& old) : old_(old) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(old_.size()); }
  bool read(std::int64_t position, std::uint8_t* out, std::size_t n, error_code&) override {
    std::memcpy(out, old_.data() + position, n);
    return true;
  }

 private:
  const Bytes& old_;
};

class OldFile final : public OldContent {
 public:
  OldFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  std::int64_t size() const override { return size_; }
  bool read(std::int64_t position, std::uint8_t* out, std::size_t n, error_code& ec) override {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, out, n, position);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {  // an error, or a file that shrank while it was read
        ec = got < 0 ? common::system_error_code(errno) : no_error();
        return false;
      }
      out += got;
      n -= static_cast<std::size_t>(got);
      position += got;
    }
    return true;
  }

 private:
  int fd_;
  std::int64_t size_;
};

// Where the new content goes, as it is made.
class NewContent {
 public:
  virtual ~NewContent() = default;
  // Starts the new content of new_size bytes; false with its step.
  virtual Step start(std::int32_t new_size, error_code& ec) = 0;
  virtual Step write(const std::uint8_t* data, std::size_t n, error_code& ec) = 0;
};

class NewInMemory final : public NewContent {
 public:
  explicit NewInMemory(Bytes& result) : result_(result) {}
  Step start(std::int32_t new_size, error_code&) override {
    result_.assign_zeros(static_cast<std::size_t>(new_size));
    used_ = 0;
    return std::nullopt;
  }
  Step write(const std::uint8_t* data, std::size_t n, error_code&) override {
    if (n != 0) std::memcpy(result_.data() + used_, data, n);
    used_ += n;
    return std::nullopt;
  }

 private:
  Bytes& result_;
  std::size_t used_ = 0;
};

class NewFile final : public NewContent {
 public:
  NewFile(common::AtomicFile& out, const Target& target) : out_(out), target_(target) {}
  Step start(std::int32_t, error_code& ec) override {
    if (!open_target(out_, target_, ec)) return "new.open";
    return std::nullopt;
  }
  Step write(const std::uint8_t* data, std::size_t n, error_code& ec) override {
    if (!out_.handle().write_all(data, n, ec)) return "new.write";
    return std::nullopt;
  }

 private:
  common::AtomicFile& out_;
  const Target& target_;
};

// The CRC-32 of the whole old content, read in chunks.
bool old_crc(OldContent& old, std::uint32_t& crc, error_code& ec) {
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kChunk]);
  crc = 0;
  for (std::int64_t at = 0; at < old.size();) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, old.size() - at));
    if (!old.read(at, block.get(), n, ec)) return false;
    crc = common::crc32(block.get(), n, crc);
    at += static_cast<std::int64_t>(n);
  }
  return true;
}

// The whole application after the signature: the old content read where the patch points,
// the new content written in chunks as it is made.
Step run(OldContent& old, const Bytes& patch, Mode mode, NewContent& sink, error_code& ec) {
  const std::size_t n = patch.size();
  if (mode != Mode::plain) {
    std::uint32_t crc = 0;
    if (!old_crc(old, crc, ec)) return "old.read";
    if (crc != le32(&patch[n - 4])) {
      ec = no_error();
      return "bsdiff.crc_old";
    }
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
  {
    error_code start_ec;
    if (Step step = sink.start(new_size, start_ec)) {
      ec = start_ec;
      return step;
    }
  }

  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kChunk]);
  std::unique_ptr<std::uint8_t[]> old_block(new std::uint8_t[kChunk]);
  const std::int64_t old_size = old.size();
  std::uint32_t new_crc = 0;
  const auto put = [&](std::size_t count, error_code& e) -> Step {
    if (mode == Mode::crc_both) new_crc = common::crc32(block.get(), count, new_crc);
    return sink.write(block.get(), count, e);
  };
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
    for (std::int32_t done = 0; done < x;) {
      const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(kChunk, x - done));
      if (!diff.decode(block.get(), count, false, ec)) return "bsdiff.diff.bz2";
      // Add the old bytes where the old position falls inside the old content.
      const std::int64_t from = static_cast<std::int64_t>(old_pos) + done;
      const std::int64_t first = std::max<std::int64_t>(from, 0);
      const std::int64_t last = std::min<std::int64_t>(from + count, old_size);
      if (first < last) {
        const auto span = static_cast<std::size_t>(last - first);
        error_code read_ec;
        if (!old.read(first, old_block.get(), span, read_ec)) {
          ec = read_ec;
          return "old.read";
        }
        std::uint8_t* out = block.get() + (first - from);
        for (std::size_t i = 0; i < span; ++i)
          out[i] = static_cast<std::uint8_t>(out[i] + old_block[i]);
      }
      error_code write_ec;
      if (Step step = put(count, write_ec)) {
        ec = write_ec;
        return step;
      }
      done += static_cast<std::int32_t>(count);
    }
    new_pos += x;
    old_pos = advance(old_pos, x);

    if (y < 0 || static_cast<std::int64_t>(new_pos) + y > new_size) return "bsdiff.ctrl.extra";
    for (std::int32_t done = 0; done < y;) {
      const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(kChunk, y - done));
      if (!extra.decode(block.get(), count, false, ec)) return "bsdiff.extra.bz2";
      error_code write_ec;
      if (Step step = put(count, write_ec)) {
        ec = write_ec;
        return step;
      }
      done += static_cast<std::int32_t>(count);
    }
    new_pos += y;
    old_pos = advance(old_pos, z);
  }
  if (mode == Mode::crc_both && new_crc != le32(&patch[n - 8])) return "bsdiff.crc_new";
  return std::nullopt;
}

}  // namespace

std::int32_t read_number(const std::uint8_t* p) {
  const std::uint32_t low = le32(p);
  return static_cast<std::int32_t>((p[7] & 0x80) ? 0u - low : low);
}

Step apply_in_memory(const Bytes& old, const Bytes& patch, Mode mode, Bytes& result,
                     error_code& ec) {
  if (patch.size() < 8 || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) {
    ec = no_error();
    return "bsdiff.signature";
  }
  OldInMemory old_content(old);
  NewInMemory sink(result);
  return run(old_content, patch, mode, sink, ec);
}

Step apply(const Target& target, const Bytes& patch, Mode mode, error_code& ec) {
  if (patch.size() < 8 || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) {
    ec = no_error();
    return "bsdiff.signature";
  }
  common::FileHandle file = common::open_beneath(target.root_fd, target.rel, O_RDONLY, ec);
  if (!file) return "old.read";
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    ec = common::system_error_code(errno);
    return "old.read";
  }
  if (S_ISDIR(st.st_mode)) {
    ec = common::system_error_code(EISDIR);
    return "old.read";
  }
  ec = no_error();
  // The format's numbers are 32 bits wide: an old file it cannot address whole is refused
  // rather than read in part.
  if (static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFull) {
    ec = common::win_error_code(common::win_buffer_overflow);
    return "old.read";
  }
  OldFile old(file.get(), st.st_size);
  common::AtomicFile out;
  NewFile sink(out, target);
  if (Step step = run(old, patch, mode, sink, ec)) return step;
  if (!out.commit(ec)) return "new.write";
  return std::nullopt;
}

Step apply(const std::filesystem::path& target, const Bytes& patch, Mode mode, error_code& ec) {
  return apply(PathTarget(target).target(), patch, mode, ec);
}

}  // namespace patch::bsdiff
