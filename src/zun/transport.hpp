// The game transport: framed messages over a Unix-domain stream socket.
//
// Every frame, in either direction, is a 16-byte header of four unsigned 32-bit little-endian
// fields (kind, seq, id, size) and `size` payload bytes. kind 1 is a send, 2 the result of the
// send with the same seq (payload: the 4-byte window result). Frames over 64 MiB and unknown
// kinds are protocol errors that close the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zun {

inline constexpr std::uint32_t kFrameSend = 1;
inline constexpr std::uint32_t kFrameResult = 2;
inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr std::uint32_t kMaxFramePayload = 64u << 20;

struct FrameHeader {
  std::uint32_t kind = 0;
  std::uint32_t seq = 0;
  std::uint32_t id = 0;
  std::uint32_t size = 0;
};

std::string encode_frame(std::uint32_t kind, std::uint32_t seq, std::uint32_t id,
                         std::string_view payload);

// Little-endian helpers for payloads.
void put_u32(std::string& out, std::uint32_t value);
std::uint32_t get_u32(std::string_view bytes, std::size_t offset = 0);

// Collects bytes as they arrive and hands out whole frames.
class FrameReader {
 public:
  enum class Status { need_more, frame, bad };

  void append(const char* data, std::size_t n) { buffer_.append(data, n); }
  std::size_t buffered() const { return buffer_.size() - start_; }

  // Takes the next whole frame out of the buffer. `bad`: an unknown kind or a payload over
  // kMaxFramePayload; the stream cannot be trusted any more.
  Status next(FrameHeader& header, std::string& payload);

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace zun
