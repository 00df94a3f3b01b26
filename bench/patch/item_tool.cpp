// patch-item: applies one item of the given kind to a target, the way the patcher does after an
// archive read (the item data is read whole first). For the side-by-side comparison in
// compare.py; not installed.
//
//   patch-item KIND TARGET DATA     KIND: bsdiff, bz2, lzma2_p
#include "patch/bsdiff.hpp"
#include "patch/decoders.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The whole file in one buffer, read straight into it as the patcher reads an item.
bool read_file(const char* path, patch::Bytes& data) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (ok && done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: patch-item bsdiff|bz2|lzma2_p TARGET DATA\n");
    return 2;
  }
  const std::string kind = argv[1];
  patch::Bytes data;
  if (!read_file(argv[3], data)) {
    std::perror(argv[3]);
    return 2;
  }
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
