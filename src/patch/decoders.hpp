// The patcher's decoders: the three archive-entry decoders (deflate, bzip2, LZMA) that turn an
// entry's stored bytes into the item's data, and the two item writers ("bz2", "lzma2_p") that
// produce a target file from an item's data. Everything streams in chunks of kChunk bytes: the
// memory a decoder needs follows its format's window, never the size an archive declares.
//
// Every function follows the step convention (patch/step.hpp): it returns std::nullopt on
// success or its step name, with the error code left in ec. Called on the patch thread only;
// no shared state.
#pragma once

#include "patch/bytes.hpp"
#include "patch/source.hpp"
#include "patch/step.hpp"
#include "patch/target_file.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace patch {

// Entry decoders over the stored bytes (`stored`, `stored_size` of them): each yields exactly the
// declared `size` bytes, never more, or fails.
// Deflate (method 8), raw deflate: "deflate.error" when inflate fails (also when the output
// would pass `size` or the input ends early), "deflate.size" when it ends short of `size`.
std::unique_ptr<Source> deflate_entry(std::unique_ptr<Source> stored, std::uint32_t size);
// bzip2 (method 12): "bz2.open" (decoder cannot start), "bz2.unpack" (corrupt or truncated
// stream, or a stream that ends short of `size`), with the bzip2 code in the bz2 category.
// Bytes past `size` are ignored.
std::unique_ptr<Source> bzip2_entry(std::unique_ptr<Source> stored, std::uint32_t size);
// LZMA (method 14) behind the ZIP LZMA header: "lzma.header_size", "lzma.props_size",
// "lzma.props" (checked here, before anything is read further: out is left empty),
// then while reading "lzma.eof" (input ends before `size` bytes), "lzma.bad_stream". An end mark
// before `size` bytes is followed by zeros up to `size`.
Step lzma_entry(std::unique_ptr<Source> stored, std::uint64_t stored_size, std::uint32_t size,
                std::unique_ptr<Source>& out, boost::system::error_code& ec);

// The same over a whole buffer: buffer (the stored bytes) is replaced by the `size` decoded bytes.
Step decode_deflate_entry(Bytes& buffer, std::uint32_t size, boost::system::error_code& ec);
Step decode_bzip2_entry(Bytes& buffer, std::uint32_t size, boost::system::error_code& ec);
Step decode_lzma_entry(Bytes& buffer, std::uint32_t size, boost::system::error_code& ec);

// Item writers. The target is written to a temporary file beside it and renamed over it once
// complete, so a failure leaves the old target whole.
// "bz2": the data is one bzip2 stream; bytes after its end mark are ignored. Steps: "file.open",
// "bz2.open", "unpack" (corrupt or truncated stream), "file.write", and the data source's own.
Step write_bz2_item(const Target& target, Source& data, boost::system::error_code& ec);
Step write_bz2_item(const Target& target, const Bytes& data, boost::system::error_code& ec);
Step write_bz2_item(const std::filesystem::path& target, const Bytes& data,
                    boost::system::error_code& ec);
// "lzma2_p": a dictionary-size byte (0..40) and a raw LZMA2 stream. Data shorter than 2 bytes
// gives an empty target. Steps: "file.open", "file.write", "lzma.incomplete",
// "lzma2.BadStream", "lzma2.unexpected_exception" (bad dictionary byte, allocation failure), and
// the data source's own.
Step write_lzma2_item(const Target& target, Source& data, boost::system::error_code& ec);
Step write_lzma2_item(const Target& target, const Bytes& data, boost::system::error_code& ec);
Step write_lzma2_item(const std::filesystem::path& target, const Bytes& data,
                      boost::system::error_code& ec);
// "raw": the data as it is. Steps: "file.open", "file.write", and the data source's own.
Step write_raw_item(const Target& target, Source& data, boost::system::error_code& ec);

// The dictionary size an "lzma2_p" byte p (0..40) stands for: 0xFFFFFFFF for 40, else
// (2 + p % 2) * 2^(p / 2 + 11).
std::uint32_t lzma2_dictionary_size(unsigned p);

}  // namespace patch
