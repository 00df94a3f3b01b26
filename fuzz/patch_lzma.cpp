// Fuzz target: the LZMA entry decoder (ZIP LZMA header, properties, raw LZMA stream). Input: the
// declared size (4 bytes, little-endian, modulo 1 MiB + 1) and the stored bytes.
#include "patch_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  fuzz::decode_entry("lzma", patch::decode_lzma_entry, in);
  return 0;
}
