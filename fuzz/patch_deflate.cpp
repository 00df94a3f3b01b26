// Fuzz target: the deflate entry decoder. Input: the declared size (4 bytes, little-endian,
// taken modulo 1 MiB + 1) and the stored bytes.
#include "patch_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  fuzz::decode_entry("deflate", patch::decode_deflate_entry, in);
  return 0;
}
