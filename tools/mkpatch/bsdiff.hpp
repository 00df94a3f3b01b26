// BSDIFF40 generation: the binary diff the patcher's "bsdiff*" items carry.
//
// The matching is bsdiff 4's (suffix array of the old file, greedy scan with the 8-byte
// mismatch rule), with the suffix array built by libdivsufsort. Everything is held in memory:
// the old file, its suffix array (4 bytes per old byte), the new file and the three compressed
// streams; the uncompressed diff and extra bytes are compressed as they are produced.
//
// Thread-safe: each call is self-contained.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace mkpatch {

// Largest old or new file a diff can describe: sizes, lengths and offsets of the format are
// read as signed 32-bit numbers by the patcher.
inline constexpr std::uint64_t kMaxDiffInput = 0x7fffffffu;

// Raised when an input exceeds kMaxDiffInput or a compressor fails.
class DiffError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns the BSDIFF40 patch that turns old_data into new_data: the 32-byte header, then the
// bzip2-compressed control, diff and extra streams (bzip2 level 9), nothing after them.
// Throws DiffError, or std::bad_alloc when memory runs out.
std::vector<std::uint8_t> make_bsdiff(std::span<const std::uint8_t> old_data,
                                      std::span<const std::uint8_t> new_data);

// make_bsdiff followed by the trailer of a "bsdiff_crc2" item: CRC-32 of new_data, then CRC-32
// of old_data, both little-endian.
std::vector<std::uint8_t> make_bsdiff_crc2(std::span<const std::uint8_t> old_data,
                                           std::span<const std::uint8_t> new_data);

}  // namespace mkpatch
