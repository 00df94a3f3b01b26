// The patcher's decoders: the three archive-entry decoders (deflate, bzip2, LZMA) that turn an
// entry's stored bytes into the item's data, and the two item writers ("bz2", "lzma2_p") that
// produce a target file from an item's data.
//
// Every function follows the step convention (patch/step.hpp): it returns std::nullopt on
// success or its step name, with the error code left in ec. Called on the patch thread only;
// no shared state.
#pragma once

#include "patch/bytes.hpp"
#include "patch/step.hpp"

#include <cstdint>
#include <filesystem>

namespace patch {

// Entry decoders: replace buffer (the stored bytes) by the `size` decoded bytes.
// Deflate (method 8), raw deflate: "deflate.error" when inflate fails (also when the output
// would pass `size` or the input ends early), "deflate.size" when it ends short of `size`.
Step decode_deflate_entry(Bytes& buffer, std::uint32_t size, boost::system::error_code& ec);
// bzip2 (method 12): "bz2.open" (decoder cannot start), "bz2.unpack" (corrupt or truncated
// stream, or a stream that ends short of `size`), with the bzip2 code in the bz2 category.
Step decode_bzip2_entry(Bytes& buffer, std::uint32_t size, boost::system::error_code& ec);
// LZMA (method 14) behind the ZIP LZMA header: "lzma.header_size", "lzma.props_size",
// "lzma.props", "lzma.eof" (input ends before `size` bytes), "lzma.bad_stream".
Step decode_lzma_entry(Bytes& buffer, std::uint32_t size, boost::system::error_code& ec);

// Item writers. The target is written to a temporary file beside it and renamed over it once
// complete, so a failure leaves the old target whole.
// "bz2": the data is one bzip2 stream; bytes after its end mark are ignored. Steps: "file.open",
// "bz2.open", "unpack" (corrupt or truncated stream), "file.write".
Step write_bz2_item(const std::filesystem::path& target, const Bytes& data,
                    boost::system::error_code& ec);
// "lzma2_p": a dictionary-size byte (0..40) and a raw LZMA2 stream. Data shorter than 2 bytes
// gives an empty target. Steps: "file.open", "file.write", "lzma.incomplete",
// "lzma2.BadStream", "lzma2.unexpected_exception" (bad dictionary byte, allocation failure).
Step write_lzma2_item(const std::filesystem::path& target, const Bytes& data,
                      boost::system::error_code& ec);

// The dictionary size an "lzma2_p" byte p (0..40) stands for: 0xFFFFFFFF for 40, else
// (2 + p % 2) * 2^(p / 2 + 11).
std::uint32_t lzma2_dictionary_size(unsigned p);

}  // namespace patch
