// Item encoders: bzip2 streams (libbz2) and "lzma2_p" data (liblzma's raw LZMA2 encoder).
//
// Every encoder is deterministic: the same input and settings give the same bytes.
// Thread-safe: no shared state.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mkpatch {

// One bzip2 stream (block size 900k, default work factor) built from pieces of input.
// Throws std::runtime_error when libbz2 fails, std::bad_alloc when memory runs out.
class Bz2Writer {
 public:
  // max_output: the compressed size above which write() and finish() give up (return false).
  explicit Bz2Writer(std::size_t max_output = SIZE_MAX);
  ~Bz2Writer();
  Bz2Writer(const Bz2Writer&) = delete;
  Bz2Writer& operator=(const Bz2Writer&) = delete;

  // Compresses more input. False once the output has passed max_output.
  bool write(const void* data, std::size_t n);
  // Ends the stream. False when the output passes max_output; otherwise output() is complete.
  bool finish();
  std::vector<std::uint8_t>& output() { return out_; }

 private:
  bool pump(int action);
  bz_stream strm_{};
  std::vector<std::uint8_t> out_;
  std::size_t max_output_;
};

// The dictionary-size byte p of "lzma2_p" data stands for (2 + p % 2) << (p / 2 + 11) bytes
// (p < 40; 40 means 0xFFFFFFFF).
std::uint32_t lzma2_dict_size(unsigned p);

// The smallest p whose dictionary holds `size` bytes, but not beyond the dictionary of the
// LZMA preset `level` (0-9; every preset's dictionary has a p of its own).
unsigned lzma2_dict_byte(std::uint64_t size, unsigned level);

// "lzma2_p" data for `data`: the dictionary-size byte, then a raw LZMA2 stream (ending with its
// end-of-stream chunk) made with LZMA preset `level` and that dictionary. Returns nullopt when
// the result would not be smaller than `limit` bytes.
std::optional<std::vector<std::uint8_t>> encode_lzma2_p(std::span<const std::uint8_t> data,
                                                        unsigned level, std::size_t limit);

// One bzip2 stream for `data` (level 9). Returns nullopt when it would not be smaller than
// `limit` bytes.
std::optional<std::vector<std::uint8_t>> encode_bz2(std::span<const std::uint8_t> data,
                                                    std::size_t limit);

}  // namespace mkpatch
