// patch::Source: bytes that flow in bounded chunks from the archive through the decoders into a
// target, so no item or entry is ever held whole in memory for its size.
//
// Not thread-safe: one thread (the patch thread) at a time.
#pragma once

#include "patch/bytes.hpp"
#include "patch/step.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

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
  // Passes over up to n bytes as read() would give them and sets skipped (less than n only at
  // the end). The same failures as read(). By default the bytes are read and dropped.
  virtual Step skip(std::uint64_t n, std::uint64_t& skipped, boost::system::error_code& ec);
};

// At most count bytes of another source, from where it stands.
class LimitedSource final : public Source {
 public:
  LimitedSource(std::unique_ptr<Source> inner, std::uint64_t count)
      : inner_(std::move(inner)), left_(count) {}
  Step read(std::uint8_t* out, std::size_t n, std::size_t& got,
            boost::system::error_code& ec) override;

 private:
  std::unique_ptr<Source> inner_;
  std::uint64_t left_;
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
