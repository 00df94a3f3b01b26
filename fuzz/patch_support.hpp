// What the patch targets check in common: the step convention of every failure, the entry
// decoders' promise (exactly the declared size) and the item writers' (a failure leaves the
// target as it was, and no temporary file beside it).
#pragma once

#include "fuzz_support.hpp"
#include "patch/decoders.hpp"
#include "patch/step.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace fuzz {

// Sizes an entry may declare: the decoders' output buffer is sized from it up front (by design),
// so the declared size is taken modulo 1 MiB + 1, below the fuzzer's allocation limit.
constexpr std::uint32_t kMaxDeclaredSize = 1u << 20;

// A failed step is a short dotted name ("zip.hdr.seek", "lzma2.BadStream") beside an error code
// of the patcher's two kinds: a system value or a bzip2 return code.
inline void check_failed_step(const char* what, const std::string& step,
                              const boost::system::error_code& ec) {
  static const std::regex kStepName(R"(^[a-z0-9_]+(\.[A-Za-z0-9_]+)*$)");
  const std::string category = ec.category().name();
  if (!std::regex_match(step, kStepName) || (category != "system" && category != "bz2")) {
    std::fprintf(stderr, "%s: failed step \"%s\" with an error of category %s\n", what,
                 step.c_str(), category.c_str());
    std::abort();
  }
}

// An entry decoder (decode_deflate_entry, decode_bzip2_entry, decode_lzma_entry) over the rest
// of the input, with the declared size taken from its next 4 bytes (little-endian, modulo
// kMaxDeclaredSize + 1): it yields exactly that many bytes or names its failing step.
template <typename Decoder>
void decode_entry(const char* what, Decoder decode, Input& in) {
  const std::uint32_t declared = in.u32() % (kMaxDeclaredSize + 1);
  const std::string_view stored = in.rest();
  patch::Bytes buffer(stored.begin(), stored.end());
  boost::system::error_code ec = patch::no_error();
  const patch::Step step = decode(buffer, declared, ec);
  outcomes().count(what, !step);
  if (step) {
    check_failed_step(what, *step, ec);
  } else if (buffer.size() != declared) {
    std::fprintf(stderr, "%s: %zu bytes decoded, %u declared\n", what, buffer.size(), declared);
    std::abort();
  }
}

// An item writer (write_bz2_item, write_lzma2_item) of data into a target that holds earlier
// content, in a folder of its own under scratch: a success leaves the target, a failure the
// earlier content; either way the target is the folder's only file.
template <typename Writer>
void write_item(const char* what, Writer write, const ScratchDir& scratch,
                const patch::Bytes& data) {
  static const std::string kEarlier = "the content before the write";
  const std::filesystem::path folder = scratch.path() / "out";
  const std::filesystem::path target = folder / "target.bin";
  std::filesystem::create_directories(folder);
  std::ofstream(target, std::ios::binary | std::ios::trunc) << kEarlier;
  boost::system::error_code ec = patch::no_error();
  const patch::Step step = write(target, data, ec);
  outcomes().count(what, !step);
  if (step) {
    check_failed_step(what, *step, ec);
    std::ifstream in(target, std::ios::binary);
    const std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (now != kEarlier) {
      std::fprintf(stderr, "%s: failed step \"%s\" changed the target\n", what, step->c_str());
      std::abort();
    }
  }
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    left.push_back(entry.path());
  if (left != std::vector<std::filesystem::path>{target}) {
    std::fprintf(stderr, "%s: %zu files in the target's folder after the write\n", what,
                 left.size());
    std::abort();
  }
}

}  // namespace fuzz
