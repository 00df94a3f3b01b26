// mkpatch-diff OLD NEW PATCH: writes mkpatch's plain BSDIFF40 diff (no CRC trailer), the same
// format Debian's bsdiff writes, so the two can be compared file against file.
#include "bsdiff.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<std::uint8_t> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: mkpatch-diff OLD NEW PATCH\n", stderr);
    return 2;
  }
  try {
    std::vector<std::uint8_t> old_data = slurp(argv[1]);
    std::vector<std::uint8_t> new_data = slurp(argv[2]);
    std::vector<std::uint8_t> patch = mkpatch::make_bsdiff(old_data, new_data);
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(patch.data()),
              static_cast<std::streamsize>(patch.size()));
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mkpatch-diff: %s\n", e.what());
    return 1;
  }
  return 0;
}
