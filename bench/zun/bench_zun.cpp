// Bridge library benchmarks.
//
// 1. Parse, rank and serialize a list of 10,000 and of 20,000 servers (the most a list may hold),
//    against `xmllint --stream` reading the same document (goal: at most 1.5 times its time); a
//    list of 50,000 is refused after its 20,000th server.
// 2. A 16 MiB server list made only of empty <server/> tags: the peak memory its parse adds, as a
//    multiple of the body (goal: under 3).
// 3. A game message round trip over the socket, measured by game-sim started by "execute":
//    GL_REQUEST_USER_ID (a request answered with a reply before its result) and a game event that
//    is acknowledged at once (goal: p50 at most 50 µs).
#include "zun/library.hpp"
#include "zun/log.hpp"
#include "zun/server_list.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

std::string make_document(int servers) {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<serverlist>\n";
  for (int i = 0; i < servers; ++i) {
    const std::string n = std::to_string(i);
    d += "<server><id>" + std::to_string(10000 + i) + "</id><name raw_name=\"srv" + n +
         "\">Server " + n + "</name><category sort=\"" + std::to_string(i % 7) +
         "\">Cat</category><crowdness sort=\"" + std::to_string(i % 5) +
         "\">busy</crowdness><open sort=\"" + std::to_string(i % 3) + "\">open</open><ip>10." +
         std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256) + "</ip><port>7000</port><permission_mask>" +
         std::to_string(i % 4) + "</permission_mask><popup>Hello</popup></server>\n";
  }
  return d + "</serverlist>\n";
}

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Runs a command to its end; `cpu` gets its user + system seconds.
int run(std::vector<std::string> argv, double* cpu = nullptr) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (cpu) {
    *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  }
  return status;
}

// This thread's user + system seconds.
double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Rounds of ours and of xmllint taken in turn, so that a drift of the machine's speed reaches both.
// Processor time is the figure compared (a loaded machine stretches wall time unevenly); xmllint's
// includes its process start, about a millisecond.
void bench_server_list(int count, int rounds) {
  const std::string doc = make_document(count);
  const fs::path file = fs::temp_directory_path() / "zun-bench-list.xml";
  std::ofstream(file) << doc;

  std::vector<double> ours, parse, ours_wall, xmllint, xmllint_wall;
  int result = 0;
  std::uint64_t digest = 0;  // of the last round's message, to compare builds by
  for (int r = 0; r < rounds; ++r) {
    zun::ServerList list;
    std::vector<zun::ServerEnt> servers;
    const auto t0 = clock_type::now();
    const double c0 = thread_cpu();
    result = zun::parse_server_list(doc, servers);
    parse.push_back(thread_cpu() - c0);
    if (result == 0) {
      list.servers = std::move(servers);
      list.fetched_at = list.clock();
      const std::string bytes =
          list.build_arbiter(r % 5, false, [] { return std::string("10001|10001,3|10002,1|"); });
      if (bytes.empty()) std::abort();
      digest = 14695981039346656037ULL;
      for (const char c : bytes)
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    ours.push_back(thread_cpu() - c0);
    ours_wall.push_back(seconds_since(t0));

    const auto x0 = clock_type::now();
    double cpu = 0;
    if (run({"xmllint", "--stream", "--noout", file.string()}, &cpu) != 0) std::abort();
    xmllint.push_back(cpu);
    xmllint_wall.push_back(seconds_since(x0));
  }
  fs::remove(file);
  const Spread o = spread(ours), p = spread(parse), x = spread(xmllint);
  std::printf(
      "server list, %d servers (result %d), %d rounds, processor ms min/median/max: "
      "parse+rank+serialize "
      "%.1f/%.1f/%.1f (parse %.1f/%.1f/%.1f), xmllint --stream %.1f/%.1f/%.1f, ratio of medians "
      "%.2f "
      "(wall medians %.1f / %.1f ms); message %016llx\n",
      count, result, rounds, o.min * 1e3, o.median * 1e3, o.max * 1e3, p.min * 1e3, p.median * 1e3,
      p.max * 1e3, x.min * 1e3, x.median * 1e3, x.max * 1e3, o.median / x.median,
      spread(ours_wall).median * 1e3, spread(xmllint_wall).median * 1e3,
      static_cast<unsigned long long>(digest));
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void bench_server_bomb() {
  std::string body = "<?xml version=\"1.0\"?><list>";
  const std::string tag = "<server/>";
  while (body.size() + tag.size() + 7 <= zun::kMaxBodyBytes) body += tag;
  body += "</list>";
  // The peak resident size starts again from the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kb("VmRSS");
  std::vector<zun::ServerEnt> servers;
  const auto t0 = clock_type::now();
  const int result = zun::parse_server_list(body, servers);
  const double took = seconds_since(t0);
  const long peak = status_kb("VmHWM");
  const double body_kb = static_cast<double>(body.size()) / 1024;
  std::printf(
      "server list bomb, %.1f MiB of <server/>: result %d, %zu servers kept, peak memory added "
      "%.1f MiB "
      "(%.2f x the body; resident with the body %.1f MiB), %.1f ms\n",
      body_kb / 1024, result, servers.size(), static_cast<double>(peak - before) / 1024,
      static_cast<double>(peak - before) / body_kb, static_cast<double>(peak) / 1024, took * 1e3);
}

const char* page(void*, const char* expression) {
  static std::string answer;
  const std::string e = expression;
  if (e.rfind("l2w_getExeInfo", 0) == 0) {
    answer = fs::temp_directory_path().string() + "|" +
             (fs::temp_directory_path() / "zun-bench-game.sh").string();
  } else if (e.rfind("l2w_getServerList", 0) == 0) {
    answer = "http://127.0.0.1:1/list.xml";  // nothing listens: no list, the game still starts
  } else {
    answer.clear();
  }
  return answer.c_str();
}

void bench_round_trip() {
  const fs::path tmp = fs::temp_directory_path();
  const fs::path out = tmp / "zun-bench-game.jsonl";
  fs::remove(out);
  std::ofstream(tmp / "zun-bench-game.txt")
      << "send 1\nbench 5000 1\nbench 5000 1026 u32:1\nsend 1020 u32:12,1,0\n";
  std::ofstream(tmp / "zun-bench-game.sh")
      << "#!/bin/sh\nexec " LAUNCHER_BIN_DIR "/game-sim --script "
      << (tmp / "zun-bench-game.txt").string() << " --out " << out.string() << "\n";
  fs::permissions(tmp / "zun-bench-game.sh", fs::perms::owner_all);
  zun::set_log_sink([](const std::string&) {});
  static int context = 0;
  zun::library_init(&page, &context);
  zun::library_command("login|bench");
  zun::library_command("execute|");
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("\"event\":\"exit\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  zun::library_shutdown();
  {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"event\":\"bench\"") != std::string::npos)
        std::printf("round trip: %s\n", line.c_str());
    }
  }
  for (const char* name : {"zun-bench-game.jsonl", "zun-bench-game.sh", "zun-bench-game.txt"})
    fs::remove(tmp / name);
}

}  // namespace

// Without arguments every benchmark runs; "list N..." runs only the server list at N servers each.
int main(int argc, char** argv) {
  // The per-server log lines are formatted as usual but not written.
  zun::set_log_sink([](const std::string&) {});
  const int rounds = 7;
  if (argc > 1 && std::string(argv[1]) == "list") {
    for (int i = 2; i < argc; ++i) bench_server_list(std::atoi(argv[i]), rounds);
    return 0;
  }
  bench_server_bomb();  // first, so that no freed memory of the others hides its peak
  // The largest list that is still usable (kMaxServers), a smaller one, and one that is refused.
  for (const int count : {10000, static_cast<int>(zun::kMaxServers), 50000})
    bench_server_list(count, rounds);
  bench_round_trip();
}
