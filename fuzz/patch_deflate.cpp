// Fuzz target: the deflate entry decoder. Input: the declared size (4 bytes, little-endian,
// taken modulo 1 MiB + 1) and the stored bytes.
#include "fuzz_support.hpp"
#include "patch/decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint32_t declared = in.u32() % ((1u << 20) + 1);
  const std::string_view stored = in.rest();
  patch::Bytes buffer(stored.begin(), stored.end());
  boost::system::error_code ec;
  if (!patch::decode_deflate_entry(buffer, declared, ec) && buffer.size() != declared)
    std::abort();
  return 0;
}
