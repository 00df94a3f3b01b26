// Fuzz target: the patch archive (end record, central directory, local headers, entry data
// through its method's decoder), read and then applied. Input: the archive, a ZIP file.
//
// Read (PatchArchive): every item is read whole and decoded; a read item has exactly its stored
// or its declared size; indexes outside the directory are refused.
// Applied (PatcherImpl, as the page's patch runs it): every item is processed into a game root
// that holds one file before each input, "old.bin" (kOldFile: 700 bytes, (i * 37 + 11) mod 256,
// make_corpus.py's BINARY), which the seeds' diff items turn into its new version. Every
// failure is a step error text ("zip.hdr.read:system:38"); nothing is written beside the root
// and no temporary file is left in it.
#include "patch/archive.hpp"
#include "patch/patcher_impl.hpp"
#include "patch_support.hpp"

#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>

namespace {

// Entries that declare more than this are listed but not read: their buffer is sized from the
// declared size up front (by design), which the fuzzer's allocation limit would report.
constexpr std::uint32_t kMaxDecodedSize = 16u << 20;
constexpr int kMaxItems = 64;

std::string old_file() {
  std::string bytes(700, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 37 + 11) % 256);
  return bytes;
}

void read(const std::filesystem::path& path) {
  patch::PatchArchive archive;
  boost::system::error_code ec = patch::no_error();
  const patch::Step opened = archive.open(path, ec);
  fuzz::outcomes().count("archive open", !opened);
  if (opened) {
    fuzz::check_failed_step("archive open", *opened, ec);
    return;
  }
  const int count = archive.item_count();
  if (count < 0) std::abort();
  for (int i = 0; i < count && i < kMaxItems; ++i) {
    (void)archive.item_name(i);
    const patch::PatchArchive::EntryInfo info = archive.entry_info(i);
    if (info.uncompressed_size > kMaxDecodedSize) continue;
    patch::Bytes buffer;
    ec = patch::no_error();
    const patch::Step step = archive.read_item(i, buffer, ec);
    fuzz::outcomes().count("item read", !step);
    if (step) {
      fuzz::check_failed_step("item read", *step, ec);
      continue;
    }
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
}

void check_error_text(const char* what, const std::exception& e) {
  static const std::regex kText(R"(^[A-Za-z0-9_.]+:(system|bz2):-?[0-9]+$)");
  const std::string text = patch::error_text(e);
  if (!std::regex_match(text, kText)) {
    std::fprintf(stderr, "%s: error text \"%s\"\n", what, text.c_str());
    std::abort();
  }
}

void apply(const std::filesystem::path& path, const std::filesystem::path& scratch) {
  static const std::string kOldFile = old_file();
  const std::filesystem::path root = scratch / "root";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::ofstream(root / "old.bin", std::ios::binary) << kOldFile;

  patch::PatcherImpl patcher(root);
  int count = 0;
  try {
    count = patcher.open(path);
  } catch (const std::exception& e) {
    check_error_text("patcher open", e);
    return;
  }
  for (int i = 0; i < count && i < kMaxItems; ++i) {
    bool applied = true;
    try {
      patcher.process(i);
    } catch (const std::exception& e) {
      check_error_text("item apply", e);
      applied = false;
    }
    fuzz::outcomes().count("item apply", applied);
    (void)patcher.name(i);
  }
  for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
    if (entry.path() != root) {
      std::fprintf(stderr, "written beside the root: %s\n", entry.path().c_str());
      std::abort();
    }
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".~", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
      std::fprintf(stderr, "temporary file left: %s\n", entry.path().c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemoryFile file;
  static fuzz::ScratchDir scratch;
  // Enough archives stay readable to exercise the items, not only the directory.
  static const bool once = (fuzz::outcomes().require("archive open", 20, 10), true);
  (void)once;
  const auto& path = file.write({reinterpret_cast<const char*>(data), size});
  read(path);
  apply(path, scratch.path());
  return 0;
}
