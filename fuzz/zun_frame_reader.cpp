// Fuzz target: the game transport's frame decoder, fed in slices. Input: a slicing seed byte,
// then the byte stream as the peer sent it.
#include "fuzz_support.hpp"
#include "zun/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  unsigned slice_seed = in.u8();
  const std::string_view stream = in.rest();

  zun::FrameReader reader;
  std::size_t pos = 0;
  std::size_t taken = 0;
  while (pos < stream.size()) {
    slice_seed = slice_seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (slice_seed >> 16) % 37, stream.size() - pos);
    reader.append(stream.data() + pos, n);
    pos += n;
    for (;;) {
      zun::FrameHeader header;
      std::string payload;
      const auto status = reader.next(header, payload);
      if (status == zun::FrameReader::Status::need_more) break;
      if (status == zun::FrameReader::Status::bad) return 0;  // the connection is closed
      if (header.kind != zun::kFrameSend && header.kind != zun::kFrameResult) std::abort();
      if (payload.size() != header.size || header.size > zun::kMaxFramePayload) std::abort();
      // The frame is what the stream held at its place.
      if (zun::encode_frame(header.kind, header.seq, header.id, payload) !=
          stream.substr(taken, zun::kFrameHeaderSize + header.size)) {
        std::abort();
      }
      taken += zun::kFrameHeaderSize + header.size;
    }
  }
  if (taken + reader.buffered() != stream.size()) std::abort();
  return 0;
}
