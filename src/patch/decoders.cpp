#include "patch/decoders.hpp"

#include "common/error.hpp"
#include "common/file.hpp"
#include "patch/target_file.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

namespace patch {
namespace {

using boost::system::error_code;

// Ends a bzip2 decoder on every path.
struct Bz2Decoder {
  bz_stream stream{};
  int init_result = BZ2_bzDecompressInit(&stream, 0, 0);
  ~Bz2Decoder() {
    if (init_result == BZ_OK) BZ2_bzDecompressEnd(&stream);
  }
};

struct LzmaDecoder {
  lzma_stream stream = LZMA_STREAM_INIT;
  ~LzmaDecoder() { lzma_end(&stream); }
};

// zlib and libbz2 want a non-null output pointer even for zero bytes.
std::uint8_t* out_ptr(Bytes& b) {
  static std::uint8_t dummy;
  return b.empty() ? &dummy : b.data();
}

}  // namespace

std::uint32_t lzma2_dictionary_size(unsigned p) {
  if (p >= 40) return 0xFFFFFFFFu;
  return (2u + (p & 1u)) << (p / 2 + 11);
}

Step decode_deflate_entry(Bytes& buffer, std::uint32_t size, error_code& /*ec*/) {
  Bytes stored = std::move(buffer);
  buffer.assign_zeros(size);
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return "deflate.error";
  static unsigned char no_input;
  z.next_in = stored.empty() ? &no_input : stored.data();
  z.avail_in = static_cast<uInt>(stored.size());
  z.next_out = out_ptr(buffer);
  z.avail_out = size;
  const int result = inflate(&z, Z_FINISH);
  const uLong produced = z.total_out;
  inflateEnd(&z);
  if (result != Z_STREAM_END) return "deflate.error";
  if (produced != size) return "deflate.size";
  return std::nullopt;
}

Step decode_bzip2_entry(Bytes& buffer, std::uint32_t size, error_code& ec) {
  Bytes stored = std::move(buffer);
  buffer.assign_zeros(size);
  Bz2Decoder decoder;
  if (decoder.init_result != BZ_OK) {
    ec = bz2::make_error(decoder.init_result);
    return "bz2.open";
  }
  if (size == 0) return std::nullopt;
  static char no_input;
  decoder.stream.next_in = stored.empty() ? &no_input : reinterpret_cast<char*>(stored.data());
  decoder.stream.avail_in = static_cast<unsigned>(stored.size());
  decoder.stream.next_out = reinterpret_cast<char*>(buffer.data());
  decoder.stream.avail_out = size;
  const int result = BZ2_bzDecompress(&decoder.stream);
  const std::uint32_t produced = size - decoder.stream.avail_out;
  ec = bz2::make_error(result);
  if (result == BZ_STREAM_END && produced == size) {
    ec = no_error();
    return std::nullopt;
  }
  if (result == BZ_OK) {
    if (produced == size) return std::nullopt;  // the declared size is reached
    // The stored bytes ran out before the stream's end mark: a truncated entry must not pass
    // for a complete one with zeros at its end.
    ec = bz2::make_error(BZ_UNEXPECTED_EOF);
  }
  return "bz2.unpack";
}

Step decode_lzma_entry(Bytes& buffer, std::uint32_t size, error_code& ec) {
  ec = no_error();
  if (buffer.size() < 9) return "lzma.header_size";
  if (buffer[2] != 5 || buffer[3] != 0) return "lzma.props_size";
  const unsigned props = buffer[4];
  if (props >= 9 * 5 * 5) return "lzma.props";
  lzma_options_lzma options{};
  options.lc = props % 9;
  options.lp = (props / 9) % 5;
  options.pb = props / 45;
  std::uint32_t dictionary = buffer[5] | (buffer[6] << 8) | (buffer[7] << 16) |
                             (static_cast<std::uint32_t>(buffer[8]) << 24);
  // The output is held whole, so no match can reach further back than `size` bytes: a larger
  // window would only cost memory.
  dictionary = std::clamp<std::uint32_t>(std::min(dictionary, size), 4096u, 0xFFFFFFF0u);
  options.dict_size = dictionary;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  LzmaDecoder decoder;
  const lzma_ret init = lzma_raw_decoder(&decoder.stream, filters);
  if (init == LZMA_MEM_ERROR) throw std::bad_alloc();
  // liblzma decodes lc + lp <= 4 only (every encoder's choice in practice).
  if (init != LZMA_OK) return "lzma.props";

  Bytes stored = std::move(buffer);
  buffer.assign_zeros(size);
  if (size == 0) return std::nullopt;
  decoder.stream.next_in = stored.data() + 9;
  decoder.stream.avail_in = stored.size() - 9;
  decoder.stream.next_out = buffer.data();
  decoder.stream.avail_out = size;
  for (;;) {
    const lzma_ret result = lzma_code(&decoder.stream, LZMA_FINISH);
    if (result == LZMA_STREAM_END) return std::nullopt;  // an end mark; the rest stays zero
    if (result == LZMA_OK) {
      if (decoder.stream.avail_out == 0) return std::nullopt;
      continue;
    }
    if (result == LZMA_BUF_ERROR) return "lzma.eof";
    if (result == LZMA_MEM_ERROR) throw std::bad_alloc();
    return "lzma.bad_stream";
  }
}

Step write_bz2_item(const std::filesystem::path& target, const Bytes& data, error_code& ec) {
  common::AtomicFile out;
  if (!open_target(out, target, ec)) return "file.open";
  Bz2Decoder decoder;
  if (decoder.init_result != BZ_OK) {
    ec = bz2::make_error(decoder.init_result);
    return "bz2.open";
  }
  static char no_input;
  decoder.stream.next_in =
      data.empty() ? &no_input : reinterpret_cast<char*>(const_cast<std::uint8_t*>(data.data()));
  decoder.stream.avail_in = static_cast<unsigned>(data.size());
  char block[4096];
  int result = BZ_OK;
  while (result != BZ_STREAM_END) {
    decoder.stream.next_out = block;
    decoder.stream.avail_out = sizeof block;
    result = BZ2_bzDecompress(&decoder.stream);
    ec = bz2::make_error(result);
    if (result != BZ_OK && result != BZ_STREAM_END) return "unpack";
    const std::size_t produced = sizeof block - decoder.stream.avail_out;
    if (result == BZ_OK && produced == 0) {
      // The data ended before the stream's end mark; asking again would never end.
      ec = bz2::make_error(BZ_UNEXPECTED_EOF);
      return "unpack";
    }
    if (!out.handle().write_all(block, produced, ec)) return "file.write";
  }
  if (!out.commit(ec)) return "file.write";
  return std::nullopt;
}

Step write_lzma2_item(const std::filesystem::path& target, const Bytes& data, error_code& ec) {
  common::AtomicFile out;
  if (!open_target(out, target, ec)) return "file.open";
  ec = no_error();
  if (data.size() < 2) {
    if (!out.commit(ec)) return "file.write";
    return std::nullopt;
  }
  const unsigned p = data[0];
  // p > 40 is no dictionary size at all; p == 40 asks for a window of 4 GiB - 1, which is
  // refused as an allocation that cannot be made.
  if (p >= 40) return "lzma2.unexpected_exception";
  lzma_options_lzma options{};
  options.dict_size = lzma2_dictionary_size(p);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  LzmaDecoder decoder;
  if (lzma_raw_decoder(&decoder.stream, filters) != LZMA_OK) return "lzma2.unexpected_exception";

  decoder.stream.next_in = data.data() + 1;
  decoder.stream.avail_in = data.size() - 1;
  constexpr std::size_t kBlock = 64 * 1024;
  const auto block = std::make_unique<std::uint8_t[]>(kBlock);
  for (;;) {
    decoder.stream.next_out = block.get();
    decoder.stream.avail_out = kBlock;
    const lzma_ret result = lzma_code(&decoder.stream, LZMA_FINISH);
    const std::size_t produced = kBlock - decoder.stream.avail_out;
    if (produced != 0 && !out.handle().write_all(block.get(), produced, ec)) return "file.write";
    if (result == LZMA_STREAM_END) break;
    if (result == LZMA_OK) continue;
    ec = no_error();
    if (result == LZMA_BUF_ERROR) return "lzma.incomplete";
    if (result == LZMA_DATA_ERROR || result == LZMA_FORMAT_ERROR || result == LZMA_OPTIONS_ERROR)
      return "lzma2.BadStream";
    return "lzma2.unexpected_exception";
  }
  if (!out.commit(ec)) return "file.write";
  ec = no_error();
  return std::nullopt;
}

}  // namespace patch
