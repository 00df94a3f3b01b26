// patch-item: applies one item of the given kind to a target, the way the patcher does after an
// archive read (the item data is read whole first). For the side-by-side comparison in
// compare.py; not installed.
//
//   patch-item KIND TARGET DATA     KIND: bsdiff, bz2, lzma2_p
#include "patch/bsdiff.hpp"
#include "patch/decoders.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: patch-item bsdiff|bz2|lzma2_p TARGET DATA\n");
    return 2;
  }
  const std::string kind = argv[1];
  std::ifstream in(argv[3], std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const patch::Bytes data(raw.begin(), raw.end());
  boost::system::error_code ec = patch::no_error();
  patch::Step step;
  if (kind == "bsdiff")
    step = patch::bsdiff::apply(argv[2], data, patch::bsdiff::Mode::plain, ec);
  else if (kind == "bz2")
    step = patch::write_bz2_item(argv[2], data, ec);
  else if (kind == "lzma2_p")
    step = patch::write_lzma2_item(argv[2], data, ec);
  else
    return 2;
  if (step) {
    std::fprintf(stderr, "%s:%s:%d\n", step->c_str(), ec.category().name(), ec.value());
    return 1;
  }
  return 0;
}
