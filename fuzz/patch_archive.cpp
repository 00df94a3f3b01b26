// Fuzz target: the patch archive reader (end record, central directory, local headers, entry
// data through its method's decoder).
#include "fuzz_support.hpp"
#include "patch/archive.hpp"

#include <stdexcept>

namespace {

// Entries that declare more than this are listed but not read: their buffer is sized from the
// declared size up front (by design), which the fuzzer's allocation limit would report.
constexpr std::uint32_t kMaxDecodedSize = 16u << 20;
constexpr int kMaxItems = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemoryFile file;
  const auto& path = file.write({reinterpret_cast<const char*>(data), size});

  patch::PatchArchive archive;
  boost::system::error_code ec;
  if (archive.open(path, ec)) return 0;
  const int count = archive.item_count();
  if (count < 0) std::abort();
  for (int i = 0; i < count && i < kMaxItems; ++i) {
    (void)archive.item_name(i);
    const patch::PatchArchive::EntryInfo info = archive.entry_info(i);
    if (info.uncompressed_size > kMaxDecodedSize) continue;
    patch::Bytes buffer;
    ec = patch::no_error();
    if (archive.read_item(i, buffer, ec)) continue;
    // A read item is exactly its stored bytes, or exactly its declared size once decoded.
    const std::size_t expected = info.method == 0 ? info.compressed_size : info.uncompressed_size;
    if (buffer.size() != expected) std::abort();
  }
  // Indexes outside the directory are refused with std::out_of_range.
  for (int bad : {-1, count}) {
    try {
      (void)archive.item_name(bad);
      std::abort();
    } catch (const std::out_of_range&) {
    }
  }
  return 0;
}
