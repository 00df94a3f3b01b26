// The torrent module's cost at its first use in a process: loading liblauncher-torrent.so from
// bin/ with the launcher's own loader (libtorrent, libssl and their relocations; libcrypto is
// loaded already, as in the launcher), then the first client it makes (a session started, no
// torrent). Both are paid once per launcher process, so each run is a fresh process.
//
//     build/bench/module_load_bench [runs]     (default 30; -DLAUNCHER_BENCH=ON, engine builds)
#include "shell/module_loader.hpp"
#include "torrent/module.hpp"
#include "testing/temp_dir.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One run: prints "<load ms> <first client ms>".
int once() {
  const Clock::time_point start = Clock::now();
  const torrent::ModuleEntry* entry = shell::load_module<torrent::ModuleEntry>(
      std::filesystem::path(LAUNCHER_BIN_DIR) / torrent::module_file, torrent::module_entry_name,
      modules::build_id, "the torrent client");
  const double load = ms_since(start);
  if (!entry) return 1;
  testing_support::TempDir root;
  const Clock::time_point create_start = Clock::now();
  std::shared_ptr<torrent::Client> client = entry->create_client(root.path(), 0, 0);
  const double create = ms_since(create_start);
  client->abort();
  std::printf("%.3f %.3f\n", load, create);
  return 0;
}

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-22s median %7.2f ms   min %7.2f   max %7.2f   (%zu runs)\n", what, v[v.size() / 2],
              v.front(), v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--once") return once();
  // The launcher has libcrypto from its start (file.md5sum); so does this program.
  if (OpenSSL_version_num() == 0) return 1;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " --once";
  std::vector<double> loads, creates;
  for (int i = 0; i < runs; ++i) {
    FILE* child = ::popen(command.c_str(), "r");
    double load = 0, create = 0;
    const bool read = child && std::fscanf(child, "%lf %lf", &load, &create) == 2;
    if (child) ::pclose(child);
    if (!read) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    loads.push_back(load);
    creates.push_back(create);
  }
  report("load the module", loads);
  report("first client", creates);
  return 0;
}
