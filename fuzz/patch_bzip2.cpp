// Fuzz target: the bzip2 decoders: the entry decoder (into a buffer of the declared size) and
// the "bz2" item writer (streamed into a target file). Input: a selector byte (bit 0: the item
// writer), the declared size (4 bytes, little-endian, modulo 1 MiB + 1) and the stream.
#include "fuzz_support.hpp"
#include "patch/decoders.hpp"

#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir scratch;
  fuzz::Input in(data, size);
  const bool item = in.u8() & 1;
  const std::uint32_t declared = in.u32() % ((1u << 20) + 1);
  const std::string_view stream = in.rest();
  patch::Bytes buffer(stream.begin(), stream.end());
  boost::system::error_code ec;
  if (item) {
    const std::filesystem::path target = scratch.path() / "item";
    if (!patch::write_bz2_item(target, buffer, ec) && !std::filesystem::exists(target))
      std::abort();
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
  } else {
    if (!patch::decode_bzip2_entry(buffer, declared, ec) && buffer.size() != declared)
      std::abort();
  }
  return 0;
}
