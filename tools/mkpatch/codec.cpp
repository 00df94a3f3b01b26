/*
 * Compresses item data. Bz2Writer drives a libbz2 stream in pieces, copying each 64 KiB output
 * chunk into a growing vector and giving up once the total would pass its cap. encode_lzma2_p
 * writes a dictionary-size byte, then a raw LZMA2 stream directly into its output vector, growing
 * the vector in steps. Both encoders return nullopt rather than a result that reaches their limit,
 * so a caller can stop a compression that cannot win early. lzma2_dict_byte chooses the dictionary
 * code for the input size.
 */
#include "codec.hpp"

#include <lzma.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

namespace mkpatch {

namespace {

// Size of the bzip2 output buffer, and the smallest step by which the LZMA output grows.
constexpr std::size_t kChunkSize = 64 * 1024;
// libbz2 and liblzma count input in unsigned int / size_t; feed at most this much per call.
constexpr std::size_t kMaxInputStep = 1u << 30;

}  // namespace

Bz2Writer::Bz2Writer(std::size_t max_output) : max_output_(max_output) {
  // 9 is the block size in 100k units; verbosity 0 and work factor 0, libbz2's default.
  int rc = BZ2_bzCompressInit(&strm_, 9, 0, 0);
  if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
  if (rc != BZ_OK) throw std::runtime_error("bzip2 compressor init failed: " + std::to_string(rc));
}

Bz2Writer::~Bz2Writer() {
  BZ2_bzCompressEnd(&strm_);
}

// Runs libbz2 until all pending input is consumed (BZ_RUN) or the stream end is written
// (BZ_FINISH). The cap is checked before each chunk is copied.
bool Bz2Writer::pump(int action) {
  std::uint8_t buf[kChunkSize];
  for (;;) {
    strm_.next_out = reinterpret_cast<char*>(buf);
    strm_.avail_out = sizeof buf;
    int rc = BZ2_bzCompress(&strm_, action);
    std::size_t produced = sizeof buf - strm_.avail_out;
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
      throw std::runtime_error("bzip2 compression failed: " + std::to_string(rc));
    }
    if (out_.size() + produced > max_output_) return false;
    out_.insert(out_.end(), buf, buf + produced);
    if (action == BZ_RUN && strm_.avail_in == 0) return true;
    if (action == BZ_FINISH && rc == BZ_STREAM_END) return true;
  }
}

bool Bz2Writer::write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    std::size_t step = std::min(n, kMaxInputStep);
    strm_.next_in = const_cast<char*>(p);
    // step is at most 2^30, so it fits libbz2's unsigned count.
    strm_.avail_in = static_cast<unsigned>(step);
    if (!pump(BZ_RUN)) return false;
    p += step;
    n -= step;
  }
  return true;
}

bool Bz2Writer::finish() {
  strm_.next_in = nullptr;
  strm_.avail_in = 0;
  return pump(BZ_FINISH);
}

// Examples: p=0 gives 2<<11 = 4096, p=1 gives 3<<11 = 6144, p=2 gives 2<<12 = 8192.
std::uint32_t lzma2_dict_size(unsigned p) {
  if (p >= 40) return 0xffffffffu;
  return (2u + p % 2) << (p / 2 + 11);
}

unsigned lzma2_dict_byte(std::uint64_t size, unsigned level) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, std::min(level, 9u))) throw std::invalid_argument("lzma level");
  unsigned p = 0;
  while (p < 39 && lzma2_dict_size(p) < size && lzma2_dict_size(p) < opt.dict_size) ++p;
  return p;
}

std::optional<std::vector<std::uint8_t>> encode_lzma2_p(std::span<const std::uint8_t> data,
                                                        unsigned level, std::size_t limit) {
  // At most one byte of room would hold only the dictionary byte, never a complete item.
  if (limit <= 1) return std::nullopt;
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, std::min(level, 9u))) throw std::invalid_argument("lzma level");
  unsigned p = lzma2_dict_byte(data.size(), level);
  opt.dict_size = lzma2_dict_size(p);

  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret rc = lzma_raw_encoder(&strm, filters);
  if (rc == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (rc != LZMA_OK) throw std::runtime_error("lzma encoder init failed: " + std::to_string(rc));
  struct End {
    lzma_stream* s;
    ~End() { lzma_end(s); }
  } end{&strm};

  // The whole item must stay below limit: room for limit - 2 stream bytes after p.
  const std::size_t room = limit - 2;
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(p));
  strm.next_in = data.data();
  strm.avail_in = data.size();
  for (;;) {
    std::size_t used = out.size() - 1;
    if (used >= room) return std::nullopt;
    // Growth matches the bytes already written, at least 64 KiB, so the buffer roughly doubles
    // each round while never passing room.
    std::size_t grow = std::min(room - used, std::max<std::size_t>(kChunkSize, used));
    out.resize(out.size() + grow);
    strm.next_out = out.data() + 1 + used;
    strm.avail_out = grow;
    rc = lzma_code(&strm, LZMA_FINISH);
    // Trims the part of the last step that lzma_code did not fill.
    out.resize(out.size() - strm.avail_out);
    if (rc == LZMA_STREAM_END) return out;
    if (rc == LZMA_MEM_ERROR) throw std::bad_alloc();
    // LZMA_BUF_ERROR means no progress was possible with the space given; the next round grows the
    // buffer or gives up at room.
    if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
      throw std::runtime_error("lzma encoding failed: " + std::to_string(rc));
    }
  }
}

std::optional<std::vector<std::uint8_t>> encode_bz2(std::span<const std::uint8_t> data,
                                                    std::size_t limit) {
  if (limit == 0) return std::nullopt;
  // A cap of limit - 1 keeps any returned stream strictly below limit.
  Bz2Writer writer(limit - 1);
  if (!writer.write(data.data(), data.size()) || !writer.finish()) return std::nullopt;
  return std::move(writer.output());
}

}  // namespace mkpatch
