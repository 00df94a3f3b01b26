/*
 * Builds and parses the length-prefixed frames of the game transport. put_u32 and get_u32 write
 * and read one little-endian 32-bit field. encode_frame lays down the four header fields and then
 * the payload. FrameReader::next reads frames from buffer_, starting at start_, and moves start_
 * past each whole frame. Callers append the bytes they receive and then call next until it returns
 * need_more or bad.
 */
#include "zun/transport.hpp"

namespace zun {

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // The byte is cast to unsigned char before it is widened, so a byte of 0x80 or above cannot
    // sign-extend into the higher bits. The caller must make sure bytes holds at least offset + 4
    // bytes.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

std::string encode_frame(std::uint32_t kind, std::uint32_t seq, std::uint32_t id,
                         std::string_view payload) {
  std::string frame;
  frame.reserve(kFrameHeaderSize + payload.size());
  put_u32(frame, kind);
  put_u32(frame, seq);
  put_u32(frame, id);
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

FrameReader::Status FrameReader::next(FrameHeader& header, std::string& payload) {
  const std::string_view data = std::string_view(buffer_).substr(start_);
  if (data.size() < kFrameHeaderSize) return Status::need_more;
  header.kind = get_u32(data, 0);
  header.seq = get_u32(data, 4);
  header.id = get_u32(data, 8);
  header.size = get_u32(data, 12);
  if ((header.kind != kFrameSend && header.kind != kFrameResult) ||
      header.size > kMaxFramePayload) {
    return Status::bad;
  }
  // This compares what is left after the header, instead of adding header.size to 16, so the sum
  // cannot overflow; data.size() is already known to be at least 16.
  if (data.size() - kFrameHeaderSize < header.size) return Status::need_more;
  payload.assign(data.substr(kFrameHeaderSize, header.size));
  start_ += kFrameHeaderSize + header.size;
  // Drop consumed bytes once they make up most of the buffer.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return Status::frame;
}

}  // namespace zun
