// libFuzzer target: the binary diff in memory. Byte 0 picks the check mode, bytes 1-2 the
// length of the old content that follows; the rest is the patch. Patches declaring a new file
// above 64 MiB are skipped to keep the runs fast.
#include "patch/bsdiff.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto mode = static_cast<patch::bsdiff::Mode>(data[0] % 3);
  std::size_t old_size = data[1] | (data[2] << 8);
  if (old_size > size - 3) old_size = size - 3;
  const patch::Bytes old(data + 3, data + 3 + old_size);
  const patch::Bytes diff(data + 3 + old_size, data + size);
  if (diff.size() >= 32 && patch::bsdiff::read_number(diff.data() + 24) > (64 << 20)) return 0;
  patch::Bytes result;
  boost::system::error_code ec = patch::no_error();
  patch::bsdiff::apply_in_memory(old, diff, mode, result, ec);
  return 0;
}
