// Fuzz target: the BSDIFF40 applier, in memory. Input: the check mode (byte modulo 3), the old
// file's length (2 bytes, little-endian), the old file and the patch (the rest).
//
// A patch whose header declares a new file over 16 MiB is not applied: the result buffer is
// sized from that number up front (by design), which the fuzzer's allocation limit would report.
#include "patch/bsdiff.hpp"
#include "patch_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto mode = static_cast<patch::bsdiff::Mode>(in.u8() % 3);
  const std::string_view old_bytes = in.bytes(in.u16());
  const std::string_view patch_bytes = in.rest();
  if (patch_bytes.size() >= 32 &&
      patch::bsdiff::read_number(reinterpret_cast<const std::uint8_t*>(patch_bytes.data()) + 24) >
          (16 << 20)) {
    return 0;
  }
  const patch::Bytes old(old_bytes.begin(), old_bytes.end());
  const patch::Bytes patch(patch_bytes.begin(), patch_bytes.end());
  patch::Bytes result;
  boost::system::error_code ec = patch::no_error();
  const patch::Step step = patch::bsdiff::apply_in_memory(old, patch, mode, result, ec);
  fuzz::outcomes().count("bsdiff", !step);
  if (step) {
    fuzz::check_failed_step("bsdiff", *step, ec);
  } else if (result.size() !=
             static_cast<std::size_t>(patch::bsdiff::read_number(patch.data() + 24))) {
    // The new file has exactly the size the header declares.
    std::abort();
  }
  return 0;
}
