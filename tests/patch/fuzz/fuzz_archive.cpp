// libFuzzer target: the archive reader. The input is the archive file; every entry is read and
// decoded (entries declaring more than 64 MiB are skipped to keep the runs fast).
#include "patch/archive.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string scratch_file() {
  const char* dir = std::getenv("PATCH_FUZZ_DIR");
  return std::string(dir ? dir : "/tmp") + "/fuzz-archive-" + std::to_string(::getpid()) + ".zip";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = scratch_file();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  patch::PatchArchive archive;
  boost::system::error_code ec = patch::no_error();
  if (archive.open(path, ec)) return 0;
  patch::Bytes buffer;
  for (int i = 0; i < archive.item_count(); ++i) {
    archive.item_name(i);
    const auto info = archive.entry_info(i);
    if (info.uncompressed_size > (64u << 20)) continue;
    ec = patch::no_error();
    archive.read_item(i, buffer, ec);
  }
  return 0;
}
