#include "patch/bsdiff.hpp"

#include "common/atomic_file.hpp"
#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"
#include "common/text.hpp"
#include "patch/target_file.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <unistd.h>

namespace patch::bsdiff {
namespace {

using boost::system::error_code;

std::uint32_t le32(const std::uint8_t* b) {
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// One bzip2 stream over a range of the patch, its input read in chunks as the decoder needs
// it; ended on every path.
class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (started_) BZ2_bzDecompressEnd(&stream_);
  }

  // Opens the range (the source's step on failure) and starts the decoder: "open_step" with its
  // bzip2 code when that fails.
  Step start(PatchData& patch, std::uint64_t position, std::uint64_t count, const char* open_step,
             error_code& ec) {
    if (Step step = patch.open(position, count, input_, ec)) return step;
    buffer_.reset(new std::uint8_t[kChunk]);
    stream_.next_in = reinterpret_cast<char*>(buffer_.get());
    stream_.avail_in = 0;
    const int result = BZ2_bzDecompressInit(&stream_, 0, 0);
    started_ = result == BZ_OK;
    if (!started_) {
      ec = bz2::make_error(result);
      return open_step;
    }
    return std::nullopt;
  }

  // Decodes exactly n bytes into out; step on failure. A stream whose input runs out first
  // fails: the control stream with value 0, the diff and extra streams with BZ_UNEXPECTED_EOF
  // (bz2 category). A stream that has ended fails any further byte with BZ_STREAM_END. A
  // failing read of the range fails with the source's own step.
  Step decode(std::uint8_t* out, std::uint32_t n, bool control, const char* step, error_code& ec) {
    if (n == 0) return std::nullopt;
    if (ended_) {
      ec = bz2::make_error(BZ_STREAM_END);
      return step;
    }
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = n;
    for (;;) {
      if (stream_.avail_in == 0 && !input_done_) {
        std::size_t got = 0;
        if (Step failed = input_->read(buffer_.get(), kChunk, got, ec)) return failed;
        input_done_ = got == 0;
        stream_.next_in = reinterpret_cast<char*>(buffer_.get());
        stream_.avail_in = static_cast<unsigned>(got);
      }
      const int result = BZ2_bzDecompress(&stream_);
      const bool filled = stream_.avail_out == 0;
      if (result == BZ_STREAM_END) {
        ended_ = true;
        if (filled) return std::nullopt;
        ec = bz2::make_error(BZ_STREAM_END);
        return step;
      }
      if (result != BZ_OK) {
        ec = bz2::make_error(result);
        return step;
      }
      if (filled) {
        ec = bz2::make_error(BZ_OK);
        return std::nullopt;
      }
      // The decoder takes all the input it is given: it wants more, or the range has ended.
      if (stream_.avail_in == 0 && input_done_) {
        ec = bz2::make_error(control ? BZ_OK : BZ_UNEXPECTED_EOF);
        return step;
      }
    }
  }

 private:
  bz_stream stream_{};
  std::unique_ptr<Source> input_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  bool started_ = false;
  bool ended_ = false;
  bool input_done_ = false;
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
    if (stop_requested(target_, ec)) return "new.write";
    if (!write_out(out_, target_, data, n, ec)) return "new.write";
    return std::nullopt;
  }

 private:
  common::AtomicFile& out_;
  const Target& target_;
};

// The old content as the diff reads it and, when the archive records the installed file's
// SHA-256, that hash taken on the way in file order: a read that reaches the end of the hashed
// prefix extends it, the bytes the diff passes over are read and hashed when a read lands beyond
// them, and what is left at check(). A file the diff reads in order (or whose CRC-32 is checked
// first) is thus read once, not again in a pass of its own; the hash costs the same either way.
class OldReader {
 public:
  // expected: the SHA-256 the old content must have; null for none (then only reads pass).
  OldReader(OldContent& old, const trust::Sha256Digest* expected) : old_(old), expected_(expected) {
    if (expected_) hash_.emplace();
  }
  std::int64_t size() const { return old_.size(); }

  // Reads n bytes at position (inside the content) into buffer, which has room for kChunk bytes:
  // all of it may serve first to hash the bytes before position. False with ec set on a read
  // failure.
  bool read(std::int64_t position, std::uint8_t* buffer, std::size_t n, error_code& ec) {
    if (hash_ && position > hashed_ && !hash_to(position, buffer, ec)) return false;
    if (!old_.read(position, buffer, n, ec)) return false;
    const std::int64_t end = position + static_cast<std::int64_t>(n);
    if (hash_ && position <= hashed_ && end > hashed_) {
      hash_->update(buffer + (hashed_ - position), static_cast<std::size_t>(end - hashed_));
      hashed_ = end;
    }
    return true;
  }

  // Nothing without an expected hash. Otherwise hashes the rest of the content through buffer
  // (kChunk bytes) and compares: "old.read" with ec set when that read fails, "sign.old_hash"
  // (value 0) when the hash differs. The first answer is kept and given again.
  Step check(std::uint8_t* buffer, error_code& ec) {
    if (!hash_ || verdict_ == Verdict::matches) return std::nullopt;
    if (verdict_ == Verdict::open) {
      if (!hash_to(old_.size(), buffer, ec)) return "old.read";
      verdict_ = hash_->finish() == *expected_ ? Verdict::matches : Verdict::differs;
      if (verdict_ == Verdict::matches) return std::nullopt;
    }
    ec = no_error();
    return "sign.old_hash";
  }

 private:
  enum class Verdict { open, matches, differs };

  bool hash_to(std::int64_t end, std::uint8_t* buffer, error_code& ec) {
    while (hashed_ < end) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, end - hashed_));
      if (!old_.read(hashed_, buffer, n, ec)) return false;
      hash_->update(buffer, n);
      hashed_ += static_cast<std::int64_t>(n);
    }
    return true;
  }

  OldContent& old_;
  const trust::Sha256Digest* expected_;
  std::optional<trust::Sha256> hash_;
  std::int64_t hashed_ = 0;  // the hash covers [0, hashed_)
  Verdict verdict_ = Verdict::open;
};

// The CRC-32 of the whole old content, read in chunks through buffer (kChunk bytes).
bool old_crc(OldReader& old, std::uint8_t* buffer, std::uint32_t& crc, error_code& ec) {
  crc = 0;
  for (std::int64_t at = 0; at < old.size();) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, old.size() - at));
    if (!old.read(at, buffer, n, ec)) return false;
    crc = common::crc32(buffer, n, crc);
    at += static_cast<std::int64_t>(n);
  }
  return true;
}

// The whole application after the signature: the old content read where the patch points,
// the new content written in chunks as it is made. The old content's expected hash, if any, is
// checked as soon as it is known: after the CRC-32 pass, else once the last byte is made.
Step run(OldReader& old, PatchData& patch, Mode mode, NewContent& sink, error_code& ec) {
  const std::uint64_t n = patch.size();
  std::unique_ptr<std::uint8_t[]> old_block(new std::uint8_t[kChunk]);
  if (mode != Mode::plain) {
    std::uint32_t crc = 0;
    if (!old_crc(old, old_block.get(), crc, ec)) return "old.read";
    if (Step step = old.check(old_block.get(), ec)) return step;
    if (crc != le32(patch.tail() + 4)) {
      ec = no_error();
      return "bsdiff.crc_old";
    }
  }
  if (n < 32) {
    ec = no_error();
    return "bsdiff.header";
  }
  const std::int32_t control_size = read_number(patch.head() + 8);
  const std::int32_t diff_size = read_number(patch.head() + 16);
  const std::int32_t new_size = read_number(patch.head() + 24);
  if (control_size < 0 || diff_size < 0 || new_size < 0 ||
      32 + static_cast<std::uint64_t>(control_size) + static_cast<std::uint64_t>(diff_size) > n) {
    ec = no_error();
    return "bsdiff.header";
  }

  const std::uint64_t control_at = 32;
  const std::uint64_t diff_at = control_at + static_cast<std::uint64_t>(control_size);
  const std::uint64_t extra_at = diff_at + static_cast<std::uint64_t>(diff_size);
  Stream control, diff, extra;
  if (Step step = control.start(patch, control_at, diff_at - control_at, "control.open", ec))
    return step;
  if (Step step = diff.start(patch, diff_at, extra_at - diff_at, "diff.open", ec)) return step;
  if (Step step = extra.start(patch, extra_at, n - extra_at, "extra.open", ec)) return step;
  {
    error_code start_ec;
    if (Step step = sink.start(new_size, start_ec)) {
      ec = start_ec;
      return step;
    }
  }

  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kChunk]);
  const std::int64_t old_size = old.size();
  std::uint32_t new_crc = 0;
  // Hands the first count bytes of block to the sink; its error goes to ec only on failure.
  const auto put = [&](std::size_t count) -> Step {
    if (mode == Mode::crc_both) new_crc = common::crc32(block.get(), count, new_crc);
    error_code write_ec;
    Step step = sink.write(block.get(), count, write_ec);
    if (step) ec = write_ec;
    return step;
  };
  std::int32_t new_pos = 0;
  std::int32_t old_pos = 0;
  const auto advance = [](std::int32_t pos, std::int32_t by) {  // 32-bit, wrapping
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(pos) +
                                     static_cast<std::uint32_t>(by));
  };
  while (new_pos < new_size) {
    std::uint8_t triple[24];
    if (Step step = control.decode(triple, sizeof triple, true, "bsdiff.ctrl.bz2", ec)) return step;
    const std::int32_t x = read_number(triple);
    const std::int32_t y = read_number(triple + 8);
    const std::int32_t z = read_number(triple + 16);

    if (x < 0 || static_cast<std::int64_t>(new_pos) + x > new_size) return "bsdiff.ctrl.diff";
    for (std::int32_t done = 0; done < x;) {
      const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(kChunk, x - done));
      if (Step step = diff.decode(block.get(), count, false, "bsdiff.diff.bz2", ec)) return step;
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
      if (Step step = put(count)) return step;
      done += static_cast<std::int32_t>(count);
    }
    new_pos += x;
    old_pos = advance(old_pos, x);

    if (y < 0 || static_cast<std::int64_t>(new_pos) + y > new_size) return "bsdiff.ctrl.extra";
    for (std::int32_t done = 0; done < y;) {
      const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(kChunk, y - done));
      if (Step step = extra.decode(block.get(), count, false, "bsdiff.extra.bz2", ec)) return step;
      if (Step step = put(count)) return step;
      done += static_cast<std::int32_t>(count);
    }
    new_pos += y;
    old_pos = advance(old_pos, z);
  }
  if (Step step = old.check(old_block.get(), ec)) return step;
  if (mode == Mode::crc_both && new_crc != le32(patch.tail())) return "bsdiff.crc_new";
  return std::nullopt;
}

}  // namespace

std::int32_t read_number(const std::uint8_t* p) {
  const std::uint32_t low = le32(p);
  return static_cast<std::int32_t>((p[7] & 0x80) ? 0u - low : low);
}

Step PatchInMemory::open(std::uint64_t position, std::uint64_t count, std::unique_ptr<Source>& out,
                         error_code&) {
  out = std::make_unique<MemorySource>(patch_.data() + position, static_cast<std::size_t>(count));
  return std::nullopt;
}

Step ReopenedPatch::load(bool size_known, std::uint64_t size, error_code& ec) {
  head_.fill(0);
  tail_.fill(0);
  std::unique_ptr<Source> source;
  if (Step step = opener_(source, ec)) return step;
  const auto read_into = [&](Source& from, std::uint8_t* out, std::size_t n) -> Step {
    for (std::size_t done = 0; done < n;) {
      std::size_t got = 0;
      if (Step step = from.read(out + done, n - done, got, ec)) return step;
      if (got == 0) break;
      done += got;
    }
    return std::nullopt;
  };
  if (size_known) {
    size_ = size;
    if (Step step = read_into(*source, head_.data(), std::min<std::uint64_t>(size, 32)))
      return step;
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, 8);
    if (Step step = opener_(source, ec)) return step;
    std::uint64_t skipped = 0;
    if (Step step = source->skip(size - tail_size, skipped, ec)) return step;
    return read_into(*source, tail_.data(), static_cast<std::size_t>(tail_size));
  }
  // Read to the end once: the first 32 bytes kept as they pass, the last 8 as the end nears.
  const auto block = std::make_unique<std::uint8_t[]>(kChunk);
  size_ = 0;
  for (;;) {
    std::size_t got = 0;
    if (Step step = source->read(block.get(), kChunk, got, ec)) return step;
    if (got == 0) break;
    for (std::size_t i = 0; size_ + i < head_.size() && i < got; ++i) head_[size_ + i] = block[i];
    if (got >= tail_.size()) {
      std::memcpy(tail_.data(), block.get() + got - tail_.size(), tail_.size());
    } else {
      std::memmove(tail_.data(), tail_.data() + got, tail_.size() - got);
      std::memcpy(tail_.data() + tail_.size() - got, block.get(), got);
    }
    size_ += got;
  }
  // A patch shorter than 8 bytes: its bytes at the start of the tail, as in the buffer.
  if (size_ < tail_.size()) std::memmove(tail_.data(), tail_.data() + tail_.size() - size_, size_);
  return std::nullopt;
}

Step ReopenedPatch::open(std::uint64_t position, std::uint64_t count, std::unique_ptr<Source>& out,
                         error_code& ec) {
  std::unique_ptr<Source> source;
  if (Step step = opener_(source, ec)) return step;
  std::uint64_t skipped = 0;
  if (Step step = source->skip(position, skipped, ec)) return step;
  out = std::make_unique<LimitedSource>(std::move(source), count);
  return std::nullopt;
}

Step apply_in_memory(const Bytes& old, const Bytes& patch, Mode mode, Bytes& result,
                     error_code& ec) {
  if (patch.size() < 8 || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) {
    ec = no_error();
    return "bsdiff.signature";
  }
  OldInMemory old_content(old);
  OldReader reader(old_content, nullptr);
  NewInMemory sink(result);
  PatchInMemory data(patch);
  return run(reader, data, mode, sink, ec);
}

Step apply(const Target& target, const Bytes& patch, Mode mode, error_code& ec) {
  PatchInMemory data(patch);
  return apply(target, data, mode, ec);
}

Step apply(const Target& target, PatchData& patch, Mode mode, error_code& ec) {
  if (patch.size() < 8 || std::memcmp(patch.head(), "BSDIFF40", 8) != 0) {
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
  // The installed file must be the one the archive was made from: its hash is taken as the diff
  // reads it (OldReader), and nothing is renamed into place unless it matches.
  OldFile old_file(file.get(), st.st_size);
  OldReader old(old_file, target.old_hash);
  common::AtomicFile out;
  NewFile sink(out, target);
  if (Step step = run(old, patch, mode, sink, ec)) {
    // A wrong installed file is named as such whatever failed after it, as it would be had it
    // been checked first; a stop ends at once.
    error_code stopped;
    if (target.old_hash && *step != "sign.old_hash" && !stop_requested(target, stopped)) {
      std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kChunk]);
      error_code check_ec;
      if (old.check(block.get(), check_ec) == "sign.old_hash") {
        ec = no_error();
        return "sign.old_hash";
      }
    }
    return step;
  }
  return commit_out(out, target, "new.write", ec);
}

Step apply(const std::filesystem::path& target, const Bytes& patch, Mode mode, error_code& ec) {
  return apply(PathTarget(target).target(), patch, mode, ec);
}

}  // namespace patch::bsdiff
