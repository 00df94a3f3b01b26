// The fuzz targets without libFuzzer: runs the target over every file of its seed folder, then
// over a fixed-seed series of mutations of those seeds (byte changes, cuts, inserted and repeated
// pieces, splices of two seeds, interesting numbers). Same inputs on every run, so a failure
// reproduces; the input being run when the process dies is saved to
// <target>-crash.bin in the working folder. After a series of at least 1000 mutations the
// target is asked whether they reached what its checks need (LauncherFuzzReplayCheck, in
// fuzz_support.hpp), so that a change to the seeds or the mutations cannot leave a check idle.
//
// Usage: <target> SEED_FOLDER [MUTATIONS]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LauncherFuzzReplayCheck() __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// The input being run, for the crash handlers (plain memory: they run in a signal handler).
const std::uint8_t* g_input = nullptr;
std::size_t g_input_size = 0;
char g_crash_path[4096] = "fuzz-crash.bin";

void save_input() {
  static volatile sig_atomic_t saved = 0;
  if (saved || !g_input) return;
  saved = 1;
  const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < g_input_size) {
    const ssize_t n = ::write(fd, g_input + done, g_input_size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  constexpr char kNote[] = "replay: the failing input is saved as ";
  (void)!::write(2, kNote, sizeof kNote - 1);
  (void)!::write(2, g_crash_path, std::strlen(g_crash_path));
  (void)!::write(2, "\n", 1);
}

void on_signal(int sig) {
  save_input();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

using Bytes = std::vector<std::uint8_t>;

void run(const Bytes& input) {
  // A copy of exactly the input's size, so that reads past its end are caught.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size()]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  g_input = copy.get();
  g_input_size = input.size();
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  g_input = nullptr;
}

Bytes mutate(const std::vector<Bytes>& seeds, std::mt19937& rng) {
  const auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : rng() % n; };
  Bytes b = seeds[pick(seeds.size())];
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = pick(b.size() + 1);
    switch (rng() % 9) {
      case 0:  // flip bits of one byte
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a random byte
        if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2: {  // erase a piece
        const std::size_t n =
            std::min<std::size_t>(1 + rng() % 16, b.size() - std::min(at, b.size()));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 3: {  // insert random bytes
        const std::size_t n = 1 + rng() % 8;
        for (std::size_t i = 0; i < n; ++i)
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      }
      case 4: {  // repeat a piece of the input somewhere
        if (b.empty()) break;
        const std::size_t from = pick(b.size());
        const std::size_t n = std::min<std::size_t>(1 + rng() % 64, b.size() - from);
        const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(from),
                          b.begin() + static_cast<std::ptrdiff_t>(from + n));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
      case 5:  // cut the end
        b.resize(at);
        break;
      case 6: {  // an interesting little-endian number over 1, 2 or 4 bytes
        static const std::uint32_t kValues[] = {
            0,      1,          0x7F,        0x80,        0xFF, 0x7FFF, 0x8000,
            0xFFFF, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 16,   32,     1000};
        const std::uint32_t v = kValues[rng() % std::size(kValues)];
        const std::size_t width = std::size_t{1} << (rng() % 3);
        if (b.size() < width) break;
        const std::size_t pos = pick(b.size() - width + 1);
        for (std::size_t i = 0; i < width; ++i)
          b[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
        break;
      }
      case 7: {  // splice: this input's start with another seed's end
        const Bytes& other = seeds[pick(seeds.size())];
        const std::size_t from = pick(other.size() + 1);
        b.resize(at);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default:  // add or subtract a little at one byte
        if (!b.empty()) b[pick(b.size())] += static_cast<std::uint8_t>(rng() % 33) - 16;
        break;
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER [MUTATIONS]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const long mutations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3000;
  const std::string target = std::filesystem::path(argv[0]).filename().string();
  std::snprintf(g_crash_path, sizeof g_crash_path, "%s-crash.bin", target.c_str());
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_input);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, on_signal);

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "%s: no seed files in %s\nFAILED\n", target.c_str(), folder.c_str());
    return 1;
  }
  std::vector<Bytes> seeds;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    run(seeds.back());
  }
  std::mt19937 rng(20261213);
  for (long i = 0; i < mutations; ++i) run(mutate(seeds, rng));
  if (mutations >= 1000 && LauncherFuzzReplayCheck && LauncherFuzzReplayCheck() != 0) {
    std::printf("%s: the mutations did not reach every outcome the target checks\nFAILED\n",
                target.c_str());
    return 1;
  }
  std::printf("%s: %zu seeds and %ld mutations run without a failure\nPASSED\n", target.c_str(),
              seeds.size(), mutations);
  return 0;
}
