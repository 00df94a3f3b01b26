// Side-by-side timings for the page functions that move much data:
//   file.md5sum against coreutils md5sum, file.download_to (libcurl worker) against curl,
// on one file of the given size (default 1 GiB) in the given folder (default /tmp), served by the
// loopback test server. Best of three alternating rounds each; prints the ratios (goal <= 1.05).
//
//   bench_api [size-in-MiB] [folder]
#include "api/download.hpp"
#include "api/file_api.hpp"
#include "api/api_test_support.hpp"
#include "bridge/ui_queue.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall-clock seconds from start to now, on the monotonic steady clock.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds (user + system) of this process and of its waited-for children: on a shared
// machine these compare the work done better than the wall clock.
double own_cpu() {
  // CLOCK_PROCESS_CPUTIME_ID counts the CPU time of every thread of this process, so hashing done
  // on any of its threads is included.
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
// RUSAGE_CHILDREN counts only children that have ended and been waited for, so a reading covers
// coreutils md5sum only after its pclose has returned.
double children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& v) {
    return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The error code is not checked. A failed hash shows up later as a digest mismatch in the printed
// line and in the exit code.
std::string our_md5(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string hex;
  boost::system::error_code ec;
  api::md5_of_descriptor(fd, hex, ec);
  ::close(fd);
  return hex;
}

std::string coreutils_md5(const fs::path& path) {
  // Single quotes keep spaces in the folder name from splitting the path into two arguments.
  const std::string command = "md5sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[64] = {};
  // Only the first 32 bytes are kept, the hex digest that md5sum prints before the file name.
  const std::size_t n = std::fread(buffer, 1, 32, pipe);
  ::pclose(pipe);
  return std::string(buffer, n);
}

void make_file(const fs::path& path, std::size_t mib) {
  // One 1 MiB block, filled from a fixed seed so every run writes the same bytes.
  std::vector<char> block(1 << 20);
  std::mt19937 random(12345);
  for (auto& c : block) c = static_cast<char>(random());
  FILE* out = std::fopen(path.c_str(), "wb");
  for (std::size_t i = 0; i < mib; ++i) {
    // The flips add up from block to block. Block 0 has byte 0 flipped, and block 1 has bytes 0
    // and 1 flipped, so block k differs from block k-1 at byte k. The index wraps after 1 << 20
    // blocks.
    block[i % block.size()] ^= 1;  // no two blocks alike
    std::fwrite(block.data(), 1, block.size(), out);
  }
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp");
  // Unsetting the proxy variables keeps curl and the libcurl worker talking straight to the
  // loopback server.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  const fs::path source = folder / "bench_api_source.bin";
  const fs::path ours_out = folder / "bench_api_ours.bin";
  const fs::path curl_out = folder / "bench_api_curl.bin";
  make_file(source, mib);
  std::printf("file: %zu MiB\n", mib);

  // md5sum
  coreutils_md5(source);  // warm the page cache
  // Starting at 1e9 lets the first round's figures replace these through std::min.
  double ours = 1e9;
  double theirs = 1e9;
  double ours_cpu = 1e9;
  double theirs_cpu = 1e9;
  std::string digest_ours;
  std::string digest_theirs;
  // Each round times ours and then coreutils, and only the best of the three rounds is kept for
  // each side.
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    double cpu = own_cpu();
    digest_ours = our_md5(source);
    ours = std::min(ours, seconds_since(start));
    ours_cpu = std::min(ours_cpu, own_cpu() - cpu);
    start = Clock::now();
    cpu = children_cpu();
    digest_theirs = coreutils_md5(source);
    theirs = std::min(theirs, seconds_since(start));
    theirs_cpu = std::min(theirs_cpu, children_cpu() - cpu);
  }
  // A ratio below 1 means ours took less time or CPU than coreutils.
  std::printf(
      "md5sum:   ours %.3f s, coreutils %.3f s, ratio %.3f (CPU %.3f s vs %.3f s, ratio %.3f)%s\n",
      ours, theirs, ours / theirs, ours_cpu, theirs_cpu, ours_cpu / theirs_cpu,
      digest_ours == digest_theirs ? "" : "  DIGESTS DIFFER");

  // download
  api_test::LoopbackServer server;
  // The URL path is "/file" followed by the source's absolute path, for example
  // "/file/tmp/bench_api_source.bin".
  const std::string url = server.url("/file" + fs::absolute(source).string());
  bridge::QueueUiThread ui;
  api::DownloadManager::Hooks hooks;
  // Completion callbacks are posted to this queue and run only while ui.run_until pumps it on this
  // thread.
  hooks.post_to_ui = [&ui](std::function<void()> task) { ui.post(std::move(task)); };
  api::DownloadManager manager(std::move(hooks));
  // The download timings start over from 1e9, and the best of three rounds is kept again.
  ours = theirs = 1e9;
  bool ok = true;
  for (int round = 0; round < 3; ++round) {
    bool done = false;
    boost::system::error_code result;
    auto start = Clock::now();
    manager.start(url, ours_out, [&](const boost::system::error_code& ec) {
      done = true;
      result = ec;
    });
    // The wait gives up after ten minutes. In that case done stays false and ok is cleared.
    ui.run_until([&] { return done; }, std::chrono::minutes(10));
    ours = std::min(ours, seconds_since(start));
    ok = ok && done && !result;
    start = Clock::now();
    const std::string command = "curl -s -o '" + curl_out.string() + "' '" + url + "'";
    // std::system returns 0 only when the shell ran curl and curl exited with status 0.
    ok = ok && std::system(command.c_str()) == 0;
    theirs = std::min(theirs, seconds_since(start));
  }
  // Both outputs hold the last round's download and are checked against the coreutils digest of
  // the source.
  const bool same = our_md5(ours_out) == digest_theirs && our_md5(curl_out) == digest_theirs;
  std::printf("download: ours %.3f s, curl %.3f s, ratio %.3f%s\n", ours, theirs, ours / theirs,
              ok && same ? "" : "  DOWNLOAD FAILED OR DIFFERS");
  fs::remove(source);
  fs::remove(ours_out);
  fs::remove(curl_out);
  // The exit status is 0 only when every download succeeded and all three digests agree.
  return ok && same && digest_ours == digest_theirs ? 0 : 1;
}
