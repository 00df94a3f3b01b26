// Fuzz target: the bzip2 decoders: the entry decoder (into a buffer of the declared size) and
// the "bz2" item writer (streamed into a target file). Input: a selector byte (bit 0: the item
// writer), the declared size (4 bytes, little-endian, modulo 1 MiB + 1; read by both, used by
// the entry decoder) and the stream.
#include "patch_support.hpp"

#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir scratch;
  fuzz::Input in(data, size);
  if (in.u8() & 1) {
    (void)in.u32();
    const std::string_view stream = in.rest();
    fuzz::write_item(
        "bz2 item",
        [](const std::filesystem::path& target, const patch::Bytes& item,
           boost::system::error_code& ec) { return patch::write_bz2_item(target, item, ec); },
        scratch, patch::Bytes(stream.begin(), stream.end()));
  } else {
    fuzz::decode_entry("bzip2 entry", patch::decode_bzip2_entry, in);
  }
  return 0;
}
