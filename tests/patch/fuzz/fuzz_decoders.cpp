// libFuzzer target: the five decoders. Byte 0 picks the decoder, bytes 1-3 the declared size
// of an entry (below 16 MiB), the rest is the decoder's input. The item writers write their
// target into PATCH_FUZZ_DIR (a tmpfs keeps this fast).
#include "patch/decoders.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  static const std::string target = [] {
    const char* dir = std::getenv("PATCH_FUZZ_DIR");
    return std::string(dir ? dir : "/tmp") + "/fuzz-decoders-" + std::to_string(::getpid());
  }();
  const std::uint32_t declared = data[1] | (data[2] << 8) | (data[3] << 16);
  patch::Bytes input(data + 4, data + size);
  boost::system::error_code ec = patch::no_error();
  switch (data[0] % 5) {
    case 0:
      patch::decode_deflate_entry(input, declared, ec);
      break;
    case 1:
      patch::decode_bzip2_entry(input, declared, ec);
      break;
    case 2:
      patch::decode_lzma_entry(input, declared, ec);
      break;
    case 3:
      patch::write_bz2_item(target, input, ec);
      break;
    default:
      patch::write_lzma2_item(target, input, ec);
      break;
  }
  return 0;
}
