// Loopback download benchmark: one libtorrent seeder process (high-performance seed settings,
// its files checked before the first leecher comes) and, one after the other, leecher processes
// downloading the same generated file from it over TCP on 127.0.0.1: the launcher's client
// (memory-mapped and posix disk back ends), bare libtorrent with tuned settings as the floor,
// and aria2c when it is installed (timed to its completion hook, not its exit, which comes
// later). The leechers take turns, round after round, so that a drift of the machine hits all
// alike. Reports, as min / median / max over the rounds: MB/s, the leecher's CPU seconds per GiB,
// its peak resident memory and the peak of its anonymous memory (what it holds beyond the file
// pages); then the client's figures as ratios to the bare libtorrent leecher and to aria2c,
// taken round by round.
//
//   torrent_bench [--size MiB] [--dir folder] [--rounds N]   (default 1024 MiB under /tmp, 5)
#include "torrent/client_impl.hpp"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
namespace lt = libtorrent;

namespace {

// pack with everything off but TCP on 127.0.0.1.
lt::settings_pack loopback_tcp(lt::settings_pack pack = {}) {
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  for (auto s : {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd,
                 lt::settings_pack::enable_upnp, lt::settings_pack::enable_natpmp,
                 lt::settings_pack::enable_outgoing_utp, lt::settings_pack::enable_incoming_utp})
    pack.set_bool(s, false);
  pack.set_int(lt::settings_pack::alert_mask, 0);
  // every peer here is 127.0.0.1
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  return pack;
}

// seed <torrent> <save path>: checks the files, prints the port, then connects to every port
// read from stdin. Checking first keeps the hashing out of the first leecher's time, and
// libtorrent's seed box settings keep the seeder from being the limit.
int run_seeder(const char* torrent, const char* save_path) {
  lt::session ses(lt::session_params(loopback_tcp(lt::high_performance_seed()), {}));
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(std::string(torrent));
  p.save_path = save_path;
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  lt::torrent_handle h = ses.add_torrent(std::move(p));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!h.status().is_seeding) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::cout << ses.listen_port() << std::endl;
  int port;
  while (std::cin >> port)
    h.connect_peer(
        lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)));
  return 0;
}

// A field of /proc/<pid>/status in KiB (VmHWM: peak resident set; RssAnon: resident memory
// that is not file pages); 0 when unknown.
long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atol(line.c_str() + n + 1);
  return 0;
}

// fetch <root> <torrent> <posix 0|1>: prints the port, downloads, prints the peak RssAnon.
int run_fetch(const char* root, const char* torrent, bool posix) {
  torrent::ClientImpl::Options options;
  options.posix_disk_io = posix;
  options.listen_address = "127.0.0.1";
  torrent::ClientImpl client(root, 1, 0x40, options);
  client.set_session_option("enable_outgoing_utp", 0);
  client.set_session_option("enable_incoming_utp", 0);
  client.set_session_option("allow_multiple_connections_per_ip", 1);
  client.listen_on(0, 0);
  client.add_file(torrent, u"");
  std::cout << client.listen_port() << std::endl;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.process_alerts(
        [&](int, const std::string& type, const std::string&, const std::string&) {
          if (type == "torrent_finished_alert") finished = true;
        });
  }
  return finished ? 0 : 1;
}

// bare <save path> <torrent>: plain libtorrent with the settings a throughput-minded user
// would pick, no launcher code; prints the port, downloads, exits when finished.
int run_bare(const char* save_path, const char* torrent) {
  lt::settings_pack pack = loopback_tcp();
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status);
  pack.set_int(lt::settings_pack::max_queued_disk_bytes, 8 << 20);
  pack.set_int(lt::settings_pack::send_socket_buffer_size, 4 << 20);
  pack.set_int(lt::settings_pack::recv_socket_buffer_size, 4 << 20);
  pack.set_int(lt::settings_pack::max_out_request_queue, 1500);
  pack.set_int(lt::settings_pack::aio_threads, 4);
  pack.set_int(lt::settings_pack::hashing_threads, 2);
  lt::session ses(lt::session_params(std::move(pack), {}));
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(std::string(torrent));
  p.save_path = save_path;
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  ses.add_torrent(std::move(p));
  std::cout << ses.listen_port() << std::endl;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < deadline) {
    ses.wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert*> alerts;
    ses.pop_alerts(&alerts);
    for (lt::alert* a : alerts)
      if (lt::alert_cast<lt::torrent_finished_alert>(a)) return 0;
  }
  return 1;
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin
  int out = -1;  // its stdout
};

Child spawn(const std::vector<std::string>& args, bool pipe_out = true) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (pipe_out)
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

std::string read_line(int fd) {
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

void tell(const Child& seeder, int port) {
  const std::string line = std::to_string(port) + "\n";
  if (::write(seeder.in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("seeder gone");
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
    if (fa.gcount() == 0) return true;
  }
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

struct Result {
  std::string name;
  double seconds = 0;
  double cpu = 0;
  long max_rss_kib = 0;
  long peak_anon_kib = -1;
  bool ok = false;
};

// done_fd: when >= 0, a pipe that the leecher writes to when its download is complete; the
// time then ends there instead of at its exit.
Result finish(const std::string& name, Child& c, std::chrono::steady_clock::time_point start,
              std::uint64_t bytes, const fs::path& got, const fs::path& want, int done_fd = -1) {
  Result r;
  r.name = name;
  // Memory is sampled from /proc while the leecher runs: ru_maxrss would also count this
  // process's pages, which a spawned child starts out sharing.
  int status = 0;
  rusage ru{};
  r.peak_anon_kib = 0;
  bool completed = false;
  while (::wait4(c.pid, &status, WNOHANG, &ru) == 0) {
    r.max_rss_kib = std::max(r.max_rss_kib, status_kib(c.pid, "VmHWM"));
    r.peak_anon_kib = std::max(r.peak_anon_kib, status_kib(c.pid, "RssAnon"));
    if (done_fd >= 0 && !completed) {
      pollfd pfd{done_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0 && (pfd.revents & POLLIN)) {
        completed = true;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!completed)
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (done_fd >= 0 && !completed) r.name += " (no completion hook: timed to exit)";
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(got) &&
         fs::file_size(got) == bytes && same_file(got, want);
  ::close(c.in);
  ::close(c.out);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "seed") return run_seeder(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "bare") return run_bare(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "fetch")
    return run_fetch(argv[2], argv[3], argv[4][0] == '1');

  std::uint64_t mib = 1024;
  fs::path base = "/tmp";
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--size")
      mib = std::stoull(argv[i + 1]);
    else if (std::string(argv[i]) == "--dir")
      base = argv[i + 1];
    else if (std::string(argv[i]) == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::uint64_t bytes = mib << 20;
  std::string tmpl = (base / "torrent-bench.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path work = tmpl;
  const fs::path seed = work / "seed";
  fs::create_directories(seed / "bench");

  {  // content: a fast pseudo-random stream
    std::ofstream out(seed / "bench" / "data.bin", std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < bytes; done += block.size() * 8) {
      for (auto& v : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      out.write(
          reinterpret_cast<const char*>(block.data()),
          static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, bytes - done)));
    }
  }
  const fs::path torrent_file = work / "bench.torrent";
  {
    lt::file_storage fst;
    lt::add_files(fst, (seed / "bench").string());
    lt::create_torrent ct(fst, 0, lt::create_torrent::v1_only);
    lt::set_piece_hashes(ct, seed.string());
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    std::ofstream(torrent_file, std::ios::binary)
        .write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  Child seeder = spawn({self, "seed", torrent_file.string(), seed.string()});
  if (read_line(seeder.out).empty()) return 1;
  const fs::path want = seed / "bench" / "data.bin";

  // One download by each leecher, in this order.
  const bool with_aria2c = on_path("aria2c");
  auto client = [&](bool posix) {
    const fs::path root = work / (posix ? "posix" : "mmap");
    fs::create_directories(root);
    fs::copy_file(torrent_file, root / "bench.torrent");
    Child c = spawn({self, "fetch", root.string(), "bench.torrent", posix ? "1" : "0"});
    const int port = std::atoi(read_line(c.out).c_str());
    const auto start = std::chrono::steady_clock::now();
    tell(seeder, port);
    Result r = finish(posix ? "client, posix disk I/O" : "client, mmap disk I/O", c, start, bytes,
                      root / "bench" / "data.bin", want);
    fs::remove_all(root);
    return r;
  };
  auto bare = [&] {
    const fs::path root = work / "bare";
    fs::create_directories(root);
    Child c = spawn({self, "bare", root.string(), torrent_file.string()});
    const int port = std::atoi(read_line(c.out).c_str());
    const auto start = std::chrono::steady_clock::now();
    tell(seeder, port);
    Result r = finish("bare libtorrent, tuned", c, start, bytes, root / "bench" / "data.bin", want);
    fs::remove_all(root);
    return r;
  };
  auto aria2c = [&] {
    const fs::path root = work / "aria2c";
    fs::create_directories(root);
    const int port = free_port();
    // The completion hook writes one line into a FIFO this process watches.
    const fs::path fifo = work / "aria2c-done";
    const fs::path hook = work / "aria2c-done.sh";
    fs::remove(fifo);
    if (::mkfifo(fifo.c_str(), 0600) != 0) std::exit(1);
    std::ofstream(hook) << "#!/bin/sh\necho done > '" << fifo.string() << "'\n";
    fs::permissions(hook, fs::perms::owner_all);
    const int done_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Child c = spawn({"aria2c", "--dir=" + root.string(), "--listen-port=" + std::to_string(port),
                     "--on-bt-download-complete=" + hook.string(), "--enable-dht=false",
                     "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                     "--seed-time=0", "--file-allocation=none", "--summary-interval=0",
                     "--console-log-level=error", "--check-integrity=false", torrent_file.string()},
                    false);
    for (int i = 0; i < 500 && !port_open(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    tell(seeder, port);
    Result r = finish("aria2c", c, start, bytes, root / "bench" / "data.bin", want, done_fd);
    ::close(done_fd);
    fs::remove_all(root);
    return r;
  };

  std::vector<std::vector<Result>> table;  // table[round][leecher]
  for (int round = 0; round < rounds; ++round) {
    std::vector<Result> row{client(false), client(true), bare()};
    if (with_aria2c) row.push_back(aria2c());
    table.push_back(std::move(row));
  }
  if (!with_aria2c) std::printf("aria2c not installed: no comparison\n");
  ::close(seeder.in);
  ::waitpid(seeder.pid, nullptr, 0);
  fs::remove_all(work);

  struct Spread {
    double min, median, max;
  };
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return Spread{v.front(), median, v.back()};
  };
  const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  auto mbps = [&](const Result& r) { return static_cast<double>(bytes) / 1e6 / r.seconds; };
  auto cpu_per_gib = [&](const Result& r) { return r.cpu / gib; };
  auto rss = [](const Result& r) { return static_cast<double>(r.max_rss_kib) / 1024.0; };
  auto anon = [](const Result& r) { return static_cast<double>(r.peak_anon_kib) / 1024.0; };
  const std::size_t leechers = table.front().size();

  std::printf(
      "%llu MiB over TCP on 127.0.0.1, one seeder (libtorrent), %d rounds, each figure "
      "min / median / max\n",
      static_cast<unsigned long long>(mib), rounds);
  std::printf("%-24s %-20s %-20s %-20s %-20s %s\n", "leecher", "MB/s", "CPU s per GiB",
              "peak RSS MiB", "peak anon MiB", "content");
  auto cell = [](Spread s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f/%.1f/%.1f", s.min, s.median, s.max);
    return std::string(buf);
  };
  auto column = [&](std::size_t i, auto figure) {
    std::vector<double> v;
    for (const auto& row : table) v.push_back(figure(row[i]));
    return spread(v);
  };
  for (std::size_t i = 0; i < leechers; ++i) {
    bool ok = true;
    for (const auto& row : table) ok = ok && row[i].ok;
    std::printf("%-24s %-20s %-20s %-20s %-20s %s\n", table.front()[i].name.c_str(),
                cell(column(i, mbps)).c_str(), cell(column(i, cpu_per_gib)).c_str(),
                cell(column(i, rss)).c_str(), cell(column(i, anon)).c_str(), ok ? "ok" : "WRONG");
  }

  // Every figure of a leecher as a ratio to each yardstick, round by round: speed as MB/s over
  // MB/s (above 1 is faster), CPU and memory as the leecher's over the yardstick's (below 1 is
  // leaner).
  std::printf("\nratios, round by round (leecher / yardstick), min / median / max\n");
  std::printf("%-24s %-24s %-17s %-17s %-17s\n", "leecher", "yardstick", "MB/s", "CPU", "peak RSS");
  auto ratios = [&](std::size_t a, std::size_t b, auto figure, bool inverse) {
    std::vector<double> v;
    for (const auto& row : table) {
      const double x = figure(row[a]), y = figure(row[b]);
      if (x > 0 && y > 0) v.push_back(inverse ? y / x : x / y);
    }
    char buf[64];
    if (v.empty()) return std::string("n/a");
    const Spread s = spread(v);
    std::snprintf(buf, sizeof buf, "%.2f/%.2f/%.2f", s.min, s.median, s.max);
    return std::string(buf);
  };
  auto seconds = [](const Result& r) { return r.seconds; };
  auto cpu = [](const Result& r) { return r.cpu; };
  std::vector<std::pair<std::size_t, std::size_t>> pairs{{0, 2}, {1, 2}, {1, 0}};
  if (with_aria2c) {
    pairs.push_back({0, 3});
    pairs.push_back({1, 3});
    pairs.push_back({2, 3});
  }
  for (const auto& [a, b] : pairs)
    std::printf("%-24s %-24s %-17s %-17s %-17s\n", table.front()[a].name.c_str(),
                table.front()[b].name.c_str(), ratios(a, b, seconds, true).c_str(),
                ratios(a, b, cpu, false).c_str(), ratios(a, b, rss, false).c_str());
  return 0;
}
