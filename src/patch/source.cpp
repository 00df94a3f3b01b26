// The chunked source's own parts (patch/source.hpp): the memory and limited sources, skipping,
// reading a source whole and draining it.
#include "patch/source.hpp"

#include <algorithm>
#include <cstring>

namespace patch {

using boost::system::error_code;

// Never fails, so ec is left as it is. Example: with 10 bytes left and n = 4, got is 4 and 6
// remain. Once left_ is 0, got is 0, which marks the end.
Step MemorySource::read(std::uint8_t* out, std::size_t n, std::size_t& got, error_code&) {
  got = std::min(n, left_);
  if (got != 0) std::memcpy(out, data_, got);
  data_ += got;
  left_ -= got;
  return std::nullopt;
}

// Reads at most kChunk per call into a scratch block. Example: n = 100000 asks for 65536 and then
// 34464. A zero read stops the loop early, so skipped ends below n only at the end.
Step Source::skip(std::uint64_t n, std::uint64_t& skipped, error_code& ec) {
  skipped = 0;
  if (n == 0) return std::nullopt;
  const auto block = std::make_unique<std::uint8_t[]>(kChunk);
  while (skipped < n) {
    std::size_t got = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - skipped));
    if (Step step = read(block.get(), want, got, ec)) return step;
    if (got == 0) break;
    skipped += got;
  }
  return std::nullopt;
}

Step LimitedSource::read(std::uint8_t* out, std::size_t n, std::size_t& got, error_code& ec) {
  got = 0;
  // The clamp to left_ keeps the inner source from being read past count. With 0 left it reports
  // the end without calling inner_.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
  if (n == 0) return std::nullopt;
  if (Step step = inner_->read(out, n, got, ec)) return step;
  left_ -= got;
  return std::nullopt;
}

Step read_all(Source& source, Bytes& out, error_code& ec) {
  out = Bytes();
  std::size_t used = 0;
  for (;;) {
    // Keeps at least kChunk free, doubling the buffer. Example: empty grows to 65536, and once all
    // 65536 are used it grows to max(131072, 131072).
    if (out.size() - used < kChunk)
      out.resize(std::max<std::size_t>(out.size() * 2, used + kChunk));
    std::size_t got = 0;
    if (Step step = source.read(out.data() + used, out.size() - used, got, ec)) {
      // On failure, out still holds the bytes read before it.
      out.resize(used);
      return step;
    }
    if (got == 0) break;
    used += got;
  }
  out.resize(used);
  return std::nullopt;
}

Step drain(Source& source, error_code& ec) {
  const auto block = std::make_unique<std::uint8_t[]>(kChunk);
  for (;;) {
    std::size_t got = 0;
    if (Step step = source.read(block.get(), kChunk, got, ec)) return step;
    if (got == 0) return std::nullopt;
  }
}

}  // namespace patch
