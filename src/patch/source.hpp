// patch::Source: bytes that flow in bounded chunks from the archive through the decoders into a
// target, so no item or entry is ever held whole in memory for its size.
//
// Not thread-safe: one thread (the patch thread) at a time.
#pragma once

#include "patch/bytes.hpp"
#include "patch/step.hpp"

#include <cstddef>
#include <cstdint>

namespace patch {

// The chunk size every stage reads and writes with.
constexpr std::size_t kChunk = 64 * 1024;

class Source {
 public:
  virtual ~Source() = default;
  // Fills out with up to n (> 0) bytes and sets got; got == 0 is the end. A failure returns its
  // step name with ec set (the step convention, patch/step.hpp).
  virtual Step read(std::uint8_t* out, std::size_t n, std::size_t& got,
                    boost::system::error_code& ec) = 0;
};

// The bytes of a buffer the caller keeps alive.
class MemorySource final : public Source {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
  explicit MemorySource(const Bytes& bytes) : MemorySource(bytes.data(), bytes.size()) {}
  Step read(std::uint8_t* out, std::size_t n, std::size_t& got,
            boost::system::error_code& ec) override;

 private:
  const std::uint8_t* data_;
  std::size_t left_;
};

// Reads all of source into out (its old content replaced). The source's own steps.
Step read_all(Source& source, Bytes& out, boost::system::error_code& ec);

// Reads source to its end, dropping the bytes (the source's failures still count).
Step drain(Source& source, boost::system::error_code& ec);

}  // namespace patch
