/*
 * Turns stored archive entries into decoded bytes, either as Sources that yield exactly a declared
 * size (deflate, bzip2, LZMA1) or written straight to a target file (raw, bzip2, LZMA2). Input
 * sits between a Source and a library decoder: fill pulls a kChunk-sized chunk only once the
 * previous one is used up, and consumed_to records where the decoder stopped in it. Each entry
 * class loops fill, decode, consumed_to until it has output, an end mark or an error. decode_*
 * functions run an entry over a whole buffer and collect the result with read_all. The
 * write_*_item functions open the target first, check for a stop while writing and call commit_out
 * only after the stream has ended.
 */
#include "patch/decoders.hpp"

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"
#include "patch/target_file.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace patch {
namespace {

using boost::system::error_code;

// A decoder's input: chunks pulled from a source as the decoder consumes them.
class Input {
 public:
  // The source must outlive the Input; the chunk buffer is owned and allocated once.
  explicit Input(Source& source) : source_(source), buffer_(new std::uint8_t[kChunk]) {}

  // Pulls the next chunk once the current one is used up; at the source's end ended() is true.
  Step fill(error_code& ec) {
    // Bytes left over from a decoder call are kept rather than overwritten. Once the source has
    // returned zero bytes it is never read again.
    if (avail_ > 0 || ended_) return std::nullopt;
    std::size_t got = 0;
    if (Step step = source_.read(buffer_.get(), kChunk, got, ec)) return step;
    ended_ = got == 0;
    next_ = buffer_.get();
    avail_ = got;
    return std::nullopt;
  }
  // True when every byte of the source has been handed out.
  bool exhausted() const { return ended_ && avail_ == 0; }
  bool ended() const { return ended_; }
  // With nothing available the buffer start is handed out, so a decoder never gets a null input
  // pointer even with zero bytes.
  std::uint8_t* next() { return avail_ ? next_ : buffer_.get(); }
  std::size_t avail() const { return avail_; }
  // Takes the decoder's next_in and avail_in after a call, so the unread tail of the chunk is fed
  // again next time.
  void consumed_to(const void* next, std::size_t avail) {
    next_ = static_cast<std::uint8_t*>(const_cast<void*>(next));
    avail_ = avail;
  }

 private:
  Source& source_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint8_t* next_ = nullptr;
  std::size_t avail_ = 0;
  bool ended_ = false;
};

// Ends a bzip2 decoder on every path.
struct Bz2Decoder {
  bz_stream stream{};
  // The decoder is initialised as the member is built, so every user must check init_result before
  // decoding; Bzip2Entry::read and write_bz2_item do.
  int init_result = BZ2_bzDecompressInit(&stream, 0, 0);
  ~Bz2Decoder() {
    if (init_result == BZ_OK) BZ2_bzDecompressEnd(&stream);
  }
};

struct LzmaDecoder {
  lzma_stream stream = LZMA_STREAM_INIT;
  ~LzmaDecoder() { lzma_end(&stream); }
};

// Source over a raw deflate stream that must produce exactly size bytes; inflate is started on the
// first read and, once done, further reads yield zero bytes.
class DeflateEntry final : public Source {
 public:
  DeflateEntry(std::unique_ptr<Source> stored, std::uint32_t size)
      : stored_(std::move(stored)), in_(*stored_), size_(size) {}
  ~DeflateEntry() override {
    if (started_) inflateEnd(&z_);
  }

  Step read(std::uint8_t* out, std::size_t n, std::size_t& got, error_code& ec) override {
    got = 0;
    if (done_) return std::nullopt;
    if (!started_) {
      // A negative window size selects raw deflate, with no zlib header or checksum.
      if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return "deflate.error";
      started_ = true;
    }
    // At the declared size the stream must end: one byte of room shows whether it would go on.
    const std::uint64_t left = size_ - produced_;
    // Example: size 10 and 10 bytes already produced gives left 0, so inflate gets one byte of
    // room in probe; any byte written there means the stream is longer than declared.
    std::uint8_t probe = 0;
    std::uint8_t* const to = left ? out : &probe;
    const std::size_t room = left ? static_cast<std::size_t>(std::min<std::uint64_t>(n, left)) : 1;
    z_.next_out = to;
    z_.avail_out = static_cast<uInt>(room);
    for (;;) {
      if (Step step = in_.fill(ec)) return step;
      z_.next_in = in_.next();
      z_.avail_in = static_cast<uInt>(in_.avail());
      const int result = inflate(&z_, Z_NO_FLUSH);
      in_.consumed_to(z_.next_in, z_.avail_in);
      const std::size_t made = room - z_.avail_out;
      // Z_BUF_ERROR only means no progress with the input at hand; the loop fills more input and
      // tries again.
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return "deflate.error";
      if (left == 0 && made != 0) return "deflate.error";  // more than declared
      // Probe bytes are never counted or returned.
      if (left != 0) {
        got = made;
        produced_ += made;
      }
      if (result == Z_STREAM_END) {
        done_ = true;
        // An end mark before the declared size fails here; one after it is caught by the probe.
        if (produced_ != size_) return "deflate.size";
        return std::nullopt;
      }
      // Any output is returned at once; with none, the loop pulls more input.
      if (got != 0) return std::nullopt;
      if (in_.exhausted()) return "deflate.error";  // the input ends before the stream does
    }
  }

 private:
  std::unique_ptr<Source> stored_;
  Input in_;
  z_stream z_{};
  bool started_ = false;
  bool done_ = false;
  std::uint64_t size_;
  std::uint64_t produced_ = 0;
};

class Bzip2Entry final : public Source {
 public:
  Bzip2Entry(std::unique_ptr<Source> stored, std::uint32_t size)
      : stored_(std::move(stored)), in_(*stored_), size_(size) {}

  Step read(std::uint8_t* out, std::size_t n, std::size_t& got, error_code& ec) override {
    got = 0;
    // A failed decoder set-up is reported on every read, not just the first.
    if (decoder_.init_result != BZ_OK) {
      ec = bz2::make_error(decoder_.init_result);
      return "bz2.open";
    }
    const std::uint64_t left = size_ - produced_;
    if (left == 0) {  // the declared size is reached; whatever follows is ignored
      ec = no_error();
      return std::nullopt;
    }
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    decoder_.stream.next_out = reinterpret_cast<char*>(out);
    decoder_.stream.avail_out = static_cast<unsigned>(room);
    for (;;) {
      if (Step step = in_.fill(ec)) return step;
      decoder_.stream.next_in = reinterpret_cast<char*>(in_.next());
      decoder_.stream.avail_in = static_cast<unsigned>(in_.avail());
      const int result = BZ2_bzDecompress(&decoder_.stream);
      in_.consumed_to(decoder_.stream.next_in, decoder_.stream.avail_in);
      const std::size_t made = room - decoder_.stream.avail_out;
      // Bytes made by the failing call are still counted in got and produced_.
      got = made;
      produced_ += made;
      if (result == BZ_STREAM_END) {
        if (produced_ == size_) {
          ec = no_error();
          return std::nullopt;
        }
        ec = bz2::make_error(result);  // the stream ends short of the declared size
        return "bz2.unpack";
      }
      if (result != BZ_OK) {
        ec = bz2::make_error(result);
        return "bz2.unpack";
      }
      if (made != 0) return std::nullopt;
      if (in_.exhausted()) {
        // The stored bytes ran out before the stream's end mark: a truncated entry must not
        // pass for a complete one.
        ec = bz2::make_error(BZ_UNEXPECTED_EOF);
        return "bz2.unpack";
      }
    }
  }

 private:
  std::unique_ptr<Source> stored_;
  Input in_;
  Bz2Decoder decoder_;
  std::uint64_t size_;
  std::uint64_t produced_ = 0;
};

// Source over an LZMA1 stream whose header lzma_entry has already read; it owns the configured
// decoder.
class LzmaEntry final : public Source {
 public:
  LzmaEntry(std::unique_ptr<Source> stored, std::uint32_t size,
            std::unique_ptr<LzmaDecoder> decoder)
      : stored_(std::move(stored)), in_(*stored_), size_(size), decoder_(std::move(decoder)) {}

  Step read(std::uint8_t* out, std::size_t n, std::size_t& got, error_code& ec) override {
    got = 0;
    ec = no_error();
    const std::uint64_t left = size_ - produced_;
    if (left == 0) return std::nullopt;
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    if (zeros_) {  // after an end mark the rest of the declared size is zeros
      std::memset(out, 0, room);
      got = room;
      produced_ += room;
      return std::nullopt;
    }
    lzma_stream& stream = decoder_->stream;
    stream.next_out = out;
    stream.avail_out = room;
    for (;;) {
      if (Step step = in_.fill(ec)) return step;
      stream.next_in = in_.next();
      stream.avail_in = in_.avail();
      // LZMA_FINISH is passed once the source has ended, so a stream cut short reports
      // LZMA_BUF_ERROR instead of waiting for input that will not come.
      const lzma_ret result = lzma_code(&stream, in_.ended() ? LZMA_FINISH : LZMA_RUN);
      in_.consumed_to(stream.next_in, stream.avail_in);
      const std::size_t made = room - stream.avail_out;
      got = made;
      produced_ += made;
      ec = no_error();
      if (result == LZMA_STREAM_END) {
        zeros_ = true;
        // An end mark with no output in this call would otherwise return zero bytes, which callers
        // take as the end; the second call, with zeros_ set, fills the room instead. Example: size
        // 100 and an end mark after 60 bytes gives 40 zero bytes on the following reads.
        if (made == 0) return read(out, n, got, ec);
        return std::nullopt;
      }
      if (result == LZMA_OK) {
        if (made != 0) return std::nullopt;
        continue;
      }
      if (result == LZMA_BUF_ERROR) return "lzma.eof";
      // Allocation failure is thrown rather than turned into a step.
      if (result == LZMA_MEM_ERROR) throw std::bad_alloc();
      return "lzma.bad_stream";
    }
  }

 private:
  std::unique_ptr<Source> stored_;
  Input in_;
  std::uint64_t size_;
  std::uint64_t produced_ = 0;
  bool zeros_ = false;
  std::unique_ptr<LzmaDecoder> decoder_;
};

// Reads exactly n bytes from source; false (ec untouched) when it ends first.
Step read_exactly(Source& source, std::uint8_t* out, std::size_t n, std::size_t& got,
                  error_code& ec) {
  got = 0;
  while (got < n) {
    std::size_t part = 0;
    if (Step step = source.read(out + got, n - got, part, ec)) return step;
    // A zero-byte read is the source's end; the caller compares got with n to see a short read.
    if (part == 0) break;
    got += part;
  }
  return std::nullopt;
}

Step decode_whole(
    Bytes& buffer,
    const std::function<std::unique_ptr<Source>(std::unique_ptr<Source>, std::uint64_t)>& make,
    error_code& ec) {
  // Moving the stored bytes out empties buffer, so read_all can fill the same Bytes with the
  // decoded result while the decoder still reads the shared copy.
  auto stored_bytes = std::make_shared<Bytes>(std::move(buffer));
  // The stored bytes live as long as the decoder reading them.
  struct Owned final : Source {
    std::shared_ptr<Bytes> bytes;
    MemorySource source;
    // bytes is declared before source, so it is already set when source is built over *bytes.
    explicit Owned(std::shared_ptr<Bytes> b) : bytes(std::move(b)), source(*bytes) {}
    Step read(std::uint8_t* out, std::size_t n, std::size_t& got, error_code& e) override {
      return source.read(out, n, got, e);
    }
  };
  const std::uint64_t stored_size = stored_bytes->size();
  // The factory also gets the stored size; the deflate and bzip2 factories ignore it.
  std::unique_ptr<Source> decoder = make(std::make_unique<Owned>(stored_bytes), stored_size);
  return read_all(*decoder, buffer, ec);
}

}  // namespace

// Even p gives 2 and odd p gives 3, shifted by p/2 + 11. Examples: p 0 is 4096, p 1 is 6144, p 18
// is 2 MiB, p 39 is 3 << 30; p 40 and above give the largest 32-bit value.
std::uint32_t lzma2_dictionary_size(unsigned p) {
  if (p >= 40) return 0xFFFFFFFFu;
  return (2u + (p & 1u)) << (p / 2 + 11);
}

std::unique_ptr<Source> deflate_entry(std::unique_ptr<Source> stored, std::uint32_t size) {
  return std::make_unique<DeflateEntry>(std::move(stored), size);
}

std::unique_ptr<Source> bzip2_entry(std::unique_ptr<Source> stored, std::uint32_t size) {
  return std::make_unique<Bzip2Entry>(std::move(stored), size);
}

Step lzma_entry(std::unique_ptr<Source> stored, std::uint64_t stored_size, std::uint32_t size,
                std::unique_ptr<Source>& out, error_code& ec) {
  out.reset();
  ec = no_error();
  // The stored size is checked first, so a short entry fails without any read.
  if (stored_size < 9) return "lzma.header_size";
  std::uint8_t header[9];
  std::size_t got = 0;
  if (Step step = read_exactly(*stored, header, sizeof header, got, ec)) return step;
  ec = no_error();
  if (got < sizeof header) return "lzma.header_size";
  // Bytes 2 and 3 of the header must be 5 and 0.
  if (header[2] != 5 || header[3] != 0) return "lzma.props_size";
  const unsigned props = header[4];
  // props packs pb, lp and lc as (pb * 5 + lp) * 9 + lc. Example: 93 gives lc 3, lp 0, pb 2.
  if (props >= 9 * 5 * 5) return "lzma.props";
  lzma_options_lzma options{};
  options.lc = props % 9;
  options.lp = (props / 9) % 5;
  options.pb = props / 45;
  // The dictionary size is the little-endian 32-bit value in bytes 5 to 8.
  std::uint32_t dictionary = header[5] | (header[6] << 8) | (header[7] << 16) |
                             (static_cast<std::uint32_t>(header[8]) << 24);
  // No match reaches further back than the `size` bytes of the output: a larger window would
  // only cost memory.
  dictionary = std::clamp<std::uint32_t>(std::min(dictionary, size), 4096u, 0xFFFFFFF0u);
  // Example: a header asking for 8 MiB on a 1000-byte entry decodes with 4096, the lower bound.
  options.dict_size = dictionary;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  auto decoder = std::make_unique<LzmaDecoder>();
  const lzma_ret init = lzma_raw_decoder(&decoder->stream, filters);
  if (init == LZMA_MEM_ERROR) throw std::bad_alloc();
  // liblzma decodes lc + lp <= 4 only (every encoder's choice in practice).
  if (init != LZMA_OK) return "lzma.props";
  // stored is now positioned just past the 9 header bytes, where the compressed data begins.
  out = std::make_unique<LzmaEntry>(std::move(stored), size, std::move(decoder));
  return std::nullopt;
}

// On entry buffer holds the stored bytes; on success it holds the decoded bytes.
Step decode_deflate_entry(Bytes& buffer, std::uint32_t size, error_code& ec) {
  return decode_whole(
      buffer,
      [&](std::unique_ptr<Source> s, std::uint64_t) { return deflate_entry(std::move(s), size); },
      ec);
}

Step decode_bzip2_entry(Bytes& buffer, std::uint32_t size, error_code& ec) {
  return decode_whole(
      buffer,
      [&](std::unique_ptr<Source> s, std::uint64_t) { return bzip2_entry(std::move(s), size); },
      ec);
}

Step decode_lzma_entry(Bytes& buffer, std::uint32_t size, error_code& ec) {
  std::unique_ptr<Source> decoder;
  // The decoder reads through View into this local MemorySource, so it is used only within this
  // call.
  MemorySource stored_view(buffer);
  struct View final : Source {
    MemorySource& inner;
    explicit View(MemorySource& s) : inner(s) {}
    Step read(std::uint8_t* out, std::size_t n, std::size_t& got, error_code& e) override {
      return inner.read(out, n, got, e);
    }
  };
  // The header is read and checked before buffer is emptied; buffer.size() serves as the stored
  // size.
  if (Step step = lzma_entry(std::make_unique<View>(stored_view), buffer.size(), size, decoder, ec))
    return step;
  Bytes stored = std::move(buffer);  // the view keeps reading it until the decoder is done
  return read_all(*decoder, buffer, ec);
}

// Copies the source to the target chunk by chunk, checking for a stop before each write.
Step write_raw_item(const Target& target, Source& data, error_code& ec) {
  common::AtomicFile out;
  if (!open_target(out, target, ec)) return "file.open";
  ec = no_error();
  const auto block = std::make_unique<std::uint8_t[]>(kChunk);
  for (;;) {
    std::size_t got = 0;
    if (Step step = data.read(block.get(), kChunk, got, ec)) return step;
    if (got == 0) break;
    if (stop_requested(target, ec)) return "file.write";
    if (!write_out(out, target, block.get(), got, ec)) return "file.write";
  }
  // Commits only after the source has returned zero bytes.
  return commit_out(out, target, "file.write", ec);
}

Step write_bz2_item(const Target& target, Source& data, error_code& ec) {
  common::AtomicFile out;
  if (!open_target(out, target, ec)) return "file.open";
  Bz2Decoder decoder;
  if (decoder.init_result != BZ_OK) {
    ec = bz2::make_error(decoder.init_result);
    return "bz2.open";
  }
  Input in(data);
  const auto block = std::make_unique<char[]>(kChunk);
  int result = BZ_OK;
  // Decoding stops at the end mark; any data after it is not read.
  while (result != BZ_STREAM_END) {
    if (stop_requested(target, ec)) return "file.write";
    if (Step step = in.fill(ec)) return step;
    decoder.stream.next_in = reinterpret_cast<char*>(in.next());
    decoder.stream.avail_in = static_cast<unsigned>(in.avail());
    decoder.stream.next_out = block.get();
    decoder.stream.avail_out = kChunk;
    result = BZ2_bzDecompress(&decoder.stream);
    in.consumed_to(decoder.stream.next_in, decoder.stream.avail_in);
    // ec carries the bzip2 code of every call, so it is set whatever the outcome.
    ec = bz2::make_error(result);
    if (result != BZ_OK && result != BZ_STREAM_END) return "unpack";
    const std::size_t produced = kChunk - decoder.stream.avail_out;
    if (result == BZ_OK && produced == 0 && in.exhausted()) {
      // The data ended before the stream's end mark; asking again would never end.
      ec = bz2::make_error(BZ_UNEXPECTED_EOF);
      return "unpack";
    }
    // A call that made no output writes zero bytes here.
    if (!write_out(out, target, block.get(), produced, ec)) return "file.write";
  }
  return commit_out(out, target, "file.write", ec);
}

Step write_lzma2_item(const Target& target, Source& data, error_code& ec) {
  common::AtomicFile out;
  if (!open_target(out, target, ec)) return "file.open";
  ec = no_error();
  Input in(data);
  if (Step step = in.fill(ec)) return step;
  // The first byte is the dictionary property p; an empty source gives p 0.
  const bool empty = in.avail() == 0;
  const unsigned p = empty ? 0 : in.next()[0];
  if (!empty) in.consumed_to(in.next() + 1, in.avail() - 1);
  // Removing p may empty the chunk, so fill pulls the next one before the end is judged.
  if (Step step = in.fill(ec)) return step;
  if (in.exhausted()) {  // fewer than 2 bytes: an empty target
    return commit_out(out, target, "file.write", ec);
  }
  // p > 40 is no dictionary size at all; p == 40 asks for a window of 4 GiB - 1, which is
  // refused as an allocation that cannot be made.
  if (p >= 40) return "lzma2.unexpected_exception";
  lzma_options_lzma options{};
  options.dict_size = lzma2_dictionary_size(p);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  LzmaDecoder decoder;
  if (lzma_raw_decoder(&decoder.stream, filters) != LZMA_OK) return "lzma2.unexpected_exception";

  const auto block = std::make_unique<std::uint8_t[]>(kChunk);
  for (;;) {
    if (stop_requested(target, ec)) return "file.write";
    if (Step step = in.fill(ec)) return step;
    decoder.stream.next_in = in.next();
    decoder.stream.avail_in = in.avail();
    decoder.stream.next_out = block.get();
    decoder.stream.avail_out = kChunk;
    // LZMA_FINISH once the source has ended lets liblzma report a stream cut short as
    // LZMA_BUF_ERROR.
    const lzma_ret result = lzma_code(&decoder.stream, in.ended() ? LZMA_FINISH : LZMA_RUN);
    in.consumed_to(decoder.stream.next_in, decoder.stream.avail_in);
    const std::size_t produced = kChunk - decoder.stream.avail_out;
    // Output is written before the result is checked, so bytes decoded in the call that meets the
    // end mark are kept.
    if (produced != 0 && !write_out(out, target, block.get(), produced, ec)) return "file.write";
    if (result == LZMA_STREAM_END) break;
    if (result == LZMA_OK) continue;
    ec = no_error();
    // "lzma.incomplete" is the stream ending early; data, format and option errors map to
    // "lzma2.BadStream", anything else to "lzma2.unexpected_exception".
    if (result == LZMA_BUF_ERROR) return "lzma.incomplete";
    if (result == LZMA_DATA_ERROR || result == LZMA_FORMAT_ERROR || result == LZMA_OPTIONS_ERROR)
      return "lzma2.BadStream";
    return "lzma2.unexpected_exception";
  }
  if (Step step = commit_out(out, target, "file.write", ec)) return step;
  // ec is cleared once the commit has succeeded.
  ec = no_error();
  return std::nullopt;
}

// The Bytes overloads read the buffer through a MemorySource and share the streaming code.
Step write_bz2_item(const Target& target, const Bytes& data, error_code& ec) {
  MemorySource source(data);
  return write_bz2_item(target, source, ec);
}

Step write_lzma2_item(const Target& target, const Bytes& data, error_code& ec) {
  MemorySource source(data);
  return write_lzma2_item(target, source, ec);
}

// The path overloads build a PathTarget and pass on its target.
Step write_bz2_item(const std::filesystem::path& target, const Bytes& data, error_code& ec) {
  return write_bz2_item(PathTarget(target).target(), data, ec);
}

Step write_lzma2_item(const std::filesystem::path& target, const Bytes& data, error_code& ec) {
  return write_lzma2_item(PathTarget(target).target(), data, ec);
}

}  // namespace patch
