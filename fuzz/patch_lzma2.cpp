// Fuzz target: the "lzma2_p" item writer (a dictionary-size byte and a raw LZMA2 stream),
// streamed into a target file. The input is the item data, with one change: dictionary bytes
// 26..39 ask for windows of 32 MiB to 3 GiB, which liblzma allocates up front (untouched); the
// largest pass the fuzzer's allocation limit and all make every run slow under ASan, so they are
// folded onto 24 or 25 (16 or 24 MiB), no less than the 16 MiB any written file is capped at
// here, so nothing else changes. 40 and above (refused by the writer) pass unchanged.
#include "patch_support.hpp"

#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir scratch;
  patch::Bytes item(data, data + size);
  if (size > 0 && item[0] >= 26 && item[0] < 40)
    item[0] = static_cast<std::uint8_t>(24 + (item[0] & 1));
  fuzz::write_item(
      "lzma2 item",
      [](const std::filesystem::path& target, const patch::Bytes& bytes,
         boost::system::error_code& ec) { return patch::write_lzma2_item(target, bytes, ec); },
      scratch, item);
  return 0;
}
