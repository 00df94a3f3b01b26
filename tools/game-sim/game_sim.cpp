// game-sim: a stand-in game client for the bridge library's game transport.
//
// It connects to the Unix socket named by LAUNCHER_WINDOW, runs a small script of sends and
// waits, prints every message it receives as one JSON line, and exits with a chosen code.
// Self-contained on purpose (its only project header is the header-only text codec): it doubles
// as a reference client for game developers (see docs/game-transport.md).
//
//   game-sim [--script FILE] [--out FILE] [--step "LINE"]... [anything else is echoed]
//
// GAME_SIM_SCRIPT and GAME_SIM_OUT stand for --script and --out when the options are absent,
// so the tool can be started by the bridge under a game's command line.

#include "common/utf.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Frame kinds in the header: a send carries an id and a payload and is answered by a result with
// the same seq, whose payload holds a u32 value. Any other kind in an incoming header ends the run
// as a bad frame.
constexpr std::uint32_t kKindSend = 1;
constexpr std::uint32_t kKindResult = 2;
// Largest payload size accepted from an incoming header: 64 << 20 = 67108864 bytes. A larger size
// field ends the run as a bad frame before any payload is read.
constexpr std::uint32_t kMaxPayload = 64u << 20;

// Exit codes of the tool itself.
constexpr int kExitUsage = 2;
// Returned when send, expect, wait_file, bench or serve_until_closed runs past its deadline.
constexpr int kExitTimeout = 3;
// Reached through closed(): recv returned zero or an error, a write failed, or a bad frame
// arrived.
constexpr int kExitClosed = 4;
// Used by connect_window when LAUNCHER_WINDOW is unset or empty, or when connect fails.
constexpr int kExitConnect = 5;

// Printed only for --help, which exits with 0 before any connection is made.
constexpr const char* kUsage =
    "Usage: game-sim [--script FILE] [--out FILE] [--step LINE]... [ARG]...\n"
    "\n"
    "A stand-in game client. It connects to the Unix socket named by LAUNCHER_WINDOW (set by\n"
    "the bridge library for the game it starts), runs a script of steps, answers every send\n"
    "from the launcher with result 1, prints every event as one JSON line and exits with the\n"
    "code the script chooses. Other arguments (ARG) are only echoed in the start line.\n"
    "\n"
    "Options:\n"
    "  --script FILE   read steps from FILE, one per line (GAME_SIM_SCRIPT when not given)\n"
    "  --step LINE     one step; may be repeated; runs before the script's steps\n"
    "  --out FILE      append the JSON lines to FILE instead of standard output\n"
    "                  (GAME_SIM_OUT when not given)\n"
    "  --help          this text\n"
    "\n"
    "Steps (\"#\" starts a comment):\n"
    "  send ID [PAYLOAD]         send a message, wait up to 30 s for its result, serving the\n"
    "                            launcher's sends meanwhile\n"
    "  expect ID [MS]            wait (default 15000 ms) for a send from the launcher with ID\n"
    "  wait MS                   serve the launcher's sends for MS milliseconds\n"
    "  wait_file PATH [MS]       serve the launcher's sends until PATH exists (default 15000)\n"
    "  raw HEX                   write the bytes as they are (malformed frames)\n"
    "  serve_until_closed [MS]   serve until the launcher closes the connection (default 15000)\n"
    "  close                     close the connection\n"
    "  bench COUNT ID [PAYLOAD]  COUNT sends; print p50 and p99 round trips in microseconds\n"
    "  exit N                    exit with code N (the end of the steps exits with 0)\n"
    "\n"
    "Payloads: u32:N,N,... (little-endian 32-bit numbers: decimal, 0x hex or negative),\n"
    "utf16:TEXT, text:TEXT (bytes as written), hex:HEX, zeros:N, u32utf16:N,TEXT.\n"
    "\n"
    "Output lines (JSON, field \"event\"): start (pid, cwd, window, args), connected, send (id,\n"
    "seq, size), result (seq, value), recv (id, size, hex, utf16, u32, utf16_after_u32),\n"
    "bad_frame, closed, disconnected, timeout (waiting_for), bench, error (what), exit (code).\n"
    "\n"
    "Exit status: the code of an \"exit\" step, 0 at the end of the steps; 2 wrong usage (an\n"
    "unknown step or payload, an unreadable script), 3 a wait timed out, 4 the launcher closed\n"
    "the connection, 5 no connection (LAUNCHER_WINDOW unset or nobody listening).\n"
    "\n"
    "The transport and the message ids: docs/game-transport.md.\n";

// Receives every JSON line. main may replace it with a file opened for appending, and bench swaps
// it for /dev/null while it measures.
FILE* out = stdout;
// Stays -1 until connect_window runs, and is set back to -1 by the close step.
int sock = -1;
// Incremented before each outgoing send, so the first seq is 1. Incoming results are matched to
// sends by this value.
std::uint32_t next_seq = 0;
// Bytes received but not yet consumed as whole frames. serve appends to the end and handle_frames
// erases from the front, so a frame split across several recv calls waits here until it is
// complete.
std::string inbuf;

// One send from the launcher, kept so that a later expect step can claim it.
struct Received {
  std::uint32_t id;
  std::string payload;
};
std::deque<Received> unclaimed;         // received sends not yet taken by "expect"
std::vector<std::uint32_t> results_in;  // seqs whose results arrived

// Flushes after every line so a reader of the output file sees events as they happen, and nothing
// buffered is lost when std::exit runs.
void emit(const std::string& json) {
  std::fprintf(out, "%s\n", json.c_str());
  std::fflush(out);
}

// Appends the value little-endian: 0x01020304 becomes the bytes 04 03 02 01.
void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads four little-endian bytes starting at `at`. The caller must ensure at + 4 <= s.size();
// handle_frames checks for 16 bytes, or 4 bytes, before calling.
std::uint32_t get_u32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// Turns each byte into two lowercase digits: the bytes 0x0a 0xff become "0aff".
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o += d[c >> 4];
    o += d[c & 15];
  }
  return o;
}

// Prints the exit event before exiting, so the output records the exit code.
[[noreturn]] void finish(int code) {
  emit("{\"event\":\"exit\",\"code\":" + std::to_string(code) + "}");
  std::exit(code);
}

// Loops because send may write fewer bytes than asked. EINTR retries the call, and MSG_NOSIGNAL
// makes a closed peer produce an error return instead of SIGPIPE. Any other error, or a zero
// write, returns false.
bool write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The header is four little-endian u32 values (kind, seq, id, payload size), followed by the
// payload. A 2-byte payload therefore gives an 18-byte frame.
std::string frame(std::uint32_t kind, std::uint32_t seq, std::uint32_t id,
                  const std::string& payload) {
  std::string f;
  put_u32(f, kind);
  put_u32(f, seq);
  put_u32(f, id);
  put_u32(f, static_cast<std::uint32_t>(payload.size()));
  return f + payload;
}

// Never returns: prints the closed event, then exits with code 4.
void closed() {
  emit("{\"event\":\"closed\"}");
  finish(kExitClosed);
}

// Handles the whole frames in inbuf: sends are printed and answered with result 1, results are
// recorded.
void handle_frames() {
  // A header needs 16 bytes; with fewer, the function returns and waits for more data.
  while (inbuf.size() >= 16) {
    const std::uint32_t kind = get_u32(inbuf, 0), seq = get_u32(inbuf, 4), id = get_u32(inbuf, 8),
                        size = get_u32(inbuf, 12);
    // Checked on the header alone, before the payload arrives, so a bad header ends the run at
    // once instead of waiting for up to 4 GiB of payload.
    if ((kind != kKindSend && kind != kKindResult) || size > kMaxPayload) {
      emit("{\"event\":\"bad_frame\"}");
      closed();
    }
    // The payload is not complete yet, so the frame stays in inbuf for the next call.
    if (inbuf.size() < 16 + static_cast<std::size_t>(size)) return;
    const std::string payload = inbuf.substr(16, size);
    // The whole frame is removed before it is acted on, so the next loop pass starts at the
    // following frame.
    inbuf.erase(0, 16 + static_cast<std::size_t>(size));
    if (kind == kKindResult) {
      // A result payload shorter than four bytes is reported as value 0.
      const std::uint32_t value = payload.size() >= 4 ? get_u32(payload, 0) : 0;
      // The seq is recorded here; the send step searches this list, and bench checks only its last
      // entry.
      results_in.push_back(seq);
      emit("{\"event\":\"result\",\"seq\":" + std::to_string(seq) +
           ",\"value\":" + std::to_string(value) + "}");
      continue;
    }
    // The payload is shown in several forms: raw hex, the whole payload decoded as UTF-16LE text,
    // and, when long enough, its first u32 and the text after it.
    std::string line = "{\"event\":\"recv\",\"id\":" + std::to_string(id) +
                       ",\"size\":" + std::to_string(size) + ",\"hex\":\"" + hex(payload) + "\"";
    line += ",\"utf16\":\"" + utf::json_escaped(utf::from_utf16le(payload)) + "\"";
    if (size >= 4) line += ",\"u32\":" + std::to_string(get_u32(payload, 0));
    if (size > 4)
      line += ",\"utf16_after_u32\":\"" + utf::json_escaped(utf::from_utf16le(payload.substr(4))) +
              "\"";
    emit(line + "}");
    // Kept for expect even if no step ever claims it.
    unclaimed.push_back({id, payload});
    std::string one;
    // Every launcher send is answered with a result frame of value 1, the same seq and id 0.
    put_u32(one, 1);
    if (!write_all(frame(kKindResult, seq, 0, one))) closed();
  }
}

// Serves the socket for up to timeout_ms, or until `done` holds.
template <class Done>
bool serve(int timeout_ms, Done done) {
  // The deadline is fixed once, so repeated poll wakeups never extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // done() is checked before the first poll, so a condition that already holds returns true
  // without reading the socket.
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // When time runs out, serve returns false. The send and expect steps treat that as a timeout;
    // wait treats it as the normal end.
    if (left <= 0) return false;
    pollfd p{sock, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // On a poll timeout or error, the loop goes back and recomputes the time left, and the
    // deadline check ends the loop.
    if (r <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // The peer closed the connection or recv failed. Frames already in inbuf are handled first so
    // their events are printed, then closed() exits with 4.
    if (n <= 0) {
      handle_frames();
      closed();
    }
    inbuf.append(buf, static_cast<std::size_t>(n));
    handle_frames();
  }
  return true;
}

// strtoll with base 0 accepts decimal, 0x hex or leading-0 octal, and the result is truncated to
// int.
int parse_int(const std::string& s) {
  return static_cast<int>(std::strtoll(s.c_str(), nullptr, 0));
}

// Payload forms: u32:N,N,...  utf16:TEXT  text:TEXT  hex:HEX  zeros:N  u32utf16:N,TEXT
std::string payload_of(const std::string& spec) {
  // A spec without a colon is taken whole as the kind, with an empty value; for example, "zeros"
  // yields kind zeros and value "".
  const std::size_t colon = spec.find(':');
  const std::string kind = spec.substr(0, colon);
  const std::string value = colon == std::string::npos ? "" : spec.substr(colon + 1);
  std::string p;
  // Each comma-separated number becomes four bytes. "u32:1,-1" gives 01000000 ffffffff, because
  // the negative number converts modulo 2^32.
  if (kind == "u32") {
    std::stringstream ss(value);
    std::string item;
    while (std::getline(ss, item, ','))
      put_u32(p, static_cast<std::uint32_t>(std::strtoll(item.c_str(), nullptr, 0)));
  } else if (kind == "utf16") {
    p = utf::to_utf16le(value);
  } else if (kind == "text") {
    p = value;
  } else if (kind == "hex") {
    // Reads two hex digits per byte; a trailing odd digit is dropped, so "abc" yields the single
    // byte 0xab.
    for (std::size_t i = 0; i + 1 < value.size(); i += 2)
      p += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
  } else if (kind == "zeros") {
    // zeros:N yields N zero bytes.
    p.assign(static_cast<std::size_t>(parse_int(value)), '\0');
  } else if (kind == "u32utf16") {
    // "u32utf16:7,Hi" gives 07000000 followed by the UTF-16LE bytes of "Hi". Without a comma, only
    // the number is written.
    const std::size_t comma = value.find(',');
    put_u32(p,
            static_cast<std::uint32_t>(std::strtoll(value.substr(0, comma).c_str(), nullptr, 0)));
    if (comma != std::string::npos) p += utf::to_utf16le(value.substr(comma + 1));
  } else if (!spec.empty()) {
    std::fprintf(stderr, "game-sim: unknown payload %s\n", spec.c_str());
    std::exit(kExitUsage);
  }
  return p;
}

void connect_window() {
  const char* path = std::getenv("LAUNCHER_WINDOW");
  // An unset variable and an empty one both count as no connection.
  if (!path || !*path) {
    emit("{\"event\":\"error\",\"what\":\"LAUNCHER_WINDOW is not set\"}");
    finish(kExitConnect);
  }
  sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short, so the last byte of the zero-initialised addr stays a
  // terminator; a longer path is truncated.
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    emit("{\"event\":\"error\",\"what\":\"connect: " + utf::json_escaped(std::strerror(errno)) +
         "\"}");
    finish(kExitConnect);
  }
  emit("{\"event\":\"connected\"}");
}

void run_step(const std::string& line) {
  // The verb is the first whitespace-separated word. The rest of the line loses only one leading
  // space, so spaces inside payload text are kept.
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  // Blank lines and lines whose first word starts with # are skipped.
  if (verb.empty() || verb[0] == '#') return;
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  if (verb == "send") {
    // send ID [PAYLOAD]: waits for the result, serving the bridge's sends meanwhile.
    const std::size_t space = rest.find(' ');
    // The ID runs up to the first space and is parsed with base 0.
    const auto id =
        static_cast<std::uint32_t>(std::strtoll(rest.substr(0, space).c_str(), nullptr, 0));
    const std::string payload =
        payload_of(space == std::string::npos ? "" : rest.substr(space + 1));
    // The seq is assigned before the frame is written, so its result can be matched by seq.
    const std::uint32_t seq = ++next_seq;
    emit("{\"event\":\"send\",\"id\":" + std::to_string(id) + ",\"seq\":" + std::to_string(seq) +
         ",\"size\":" + std::to_string(payload.size()) + "}");
    if (!write_all(frame(kKindSend, seq, id, payload))) closed();
    // Waits for this seq only. Launcher sends that arrive meanwhile are answered and stored in
    // unclaimed.
    const bool ok = serve(30000, [seq] {
      for (std::uint32_t s : results_in) {
        if (s == seq) return true;
      }
      return false;
    });
    if (!ok) {
      emit("{\"event\":\"timeout\",\"waiting_for\":\"result\"}");
      finish(kExitTimeout);
    }
  } else if (verb == "bench") {
    // bench COUNT ID [PAYLOAD]: COUNT sends, each waiting for its result (and for the reply the
    // launcher sends before it); prints the round-trip times.
    std::istringstream args(rest);
    int count = 0;
    std::uint32_t id = 0;
    std::string spec;
    args >> count >> id;
    std::getline(args, spec);
    if (!spec.empty() && spec[0] == ' ') spec.erase(0, 1);
    const std::string payload = payload_of(spec);
    std::vector<double> micros;
    // Saved so the output can be restored once the loop finishes.
    FILE* saved = out;
    out = std::fopen("/dev/null", "w");  // keep per-message lines out of the timing
    for (int i = 0; i < count; ++i) {
      const std::uint32_t seq = ++next_seq;
      const auto t0 = std::chrono::steady_clock::now();
      if (!write_all(frame(kKindSend, seq, id, payload))) closed();
      // Checking only the latest result works because results_in is cleared after every round.
      const bool ok =
          serve(30000, [seq] { return !results_in.empty() && results_in.back() == seq; });
      if (!ok) finish(kExitTimeout);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      // Both lists are cleared every round, so they do not grow over COUNT rounds and back() sees
      // only this round's result.
      results_in.clear();
      unclaimed.clear();
    }
    std::fclose(out);
    out = saved;
    std::sort(micros.begin(), micros.end());
    // Picks a sample by truncated index, without interpolation. With 10 samples, p50 is micros[4]
    // (0.5 × 9 = 4.5, truncated) and p99 is micros[8].
    const auto at = [&](double q) {
      return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))];
    };
    char line[256];
    std::snprintf(line, sizeof line,
                  "{\"event\":\"bench\",\"id\":%u,\"count\":%d,\"p50_us\":%.1f,\"p99_us\":%.1f}",
                  id, count, at(0.50), at(0.99));
    emit(line);
  } else if (verb == "expect") {
    // expect ID [TIMEOUT_MS]: waits until the bridge has sent a message with this id.
    std::istringstream args(rest);
    std::uint32_t id = 0;
    int timeout = 15000;
    args >> id >> timeout;
    // Returns the oldest unclaimed send with this id, or end() if there is none.
    const auto find = [id] {
      for (auto it = unclaimed.begin(); it != unclaimed.end(); ++it) {
        if (it->id == id) return it;
      }
      return unclaimed.end();
    };
    // A send that arrived during an earlier step also satisfies expect, because it is still in
    // unclaimed.
    if (!serve(timeout, [&] { return find() != unclaimed.end(); })) {
      emit("{\"event\":\"timeout\",\"waiting_for\":" + std::to_string(id) + "}");
      finish(kExitTimeout);
    }
    // Only one matching entry is claimed; duplicates stay for later expect steps.
    unclaimed.erase(find());
  } else if (verb == "wait") {
    // The condition is never true, so wait always serves for the full time, and its return value
    // is ignored.
    serve(parse_int(rest), [] { return false; });
  } else if (verb == "wait_file") {
    // wait_file PATH [MS]: serves until PATH exists, looking every 20 ms.
    std::istringstream args(rest);
    std::string path;
    int timeout = 15000;
    args >> path >> timeout;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // The file is checked between 20 ms serve slices, so launcher sends are answered while
    // waiting.
    while (::access(path.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        emit("{\"event\":\"timeout\",\"waiting_for\":\"" + utf::json_escaped(path) + "\"}");
        finish(kExitTimeout);
      }
      serve(20, [] { return false; });
    }
  } else if (verb == "raw") {
    // raw HEX: bytes written as they are (malformed frames).
    if (!write_all(payload_of("hex:" + rest))) closed();
  } else if (verb == "close") {
    ::close(sock);
    // Marks that there is no connection.
    sock = -1;
    emit("{\"event\":\"disconnected\"}");
  } else if (verb == "serve_until_closed") {
    // The condition is never true, so serve leaves early only through closed(), which exits with
    // 4. Reaching the next line means the time ran out.
    serve(parse_int(rest.empty() ? "15000" : rest), [] { return false; });
    emit("{\"event\":\"timeout\",\"waiting_for\":\"close\"}");
    finish(kExitTimeout);
  } else if (verb == "exit") {
    // The exit code comes from parse_int, so "exit 0x10" exits with 16.
    finish(parse_int(rest));
  } else {
    std::fprintf(stderr, "game-sim: unknown step %s\n", line.c_str());
    std::exit(kExitUsage);
  }
}

}  // namespace

// Options may come in any order. An option at the end with no value, and any unknown word, goes to
// args and is only echoed.
int main(int argc, char** argv) {
  std::string script_file, out_file;
  std::vector<std::string> steps, args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--script" && i + 1 < argc) {
      script_file = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out_file = argv[++i];
    } else if (a == "--step" && i + 1 < argc) {
      steps.emplace_back(argv[++i]);
    } else if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      args.push_back(a);
    }
  }
  // The environment variables are used only when the matching option was not given.
  if (script_file.empty() && std::getenv("GAME_SIM_SCRIPT"))
    script_file = std::getenv("GAME_SIM_SCRIPT");
  if (out_file.empty() && std::getenv("GAME_SIM_OUT")) out_file = std::getenv("GAME_SIM_OUT");
  if (!out_file.empty()) {
    // Opened for appending, so several runs can write to one output file.
    out = std::fopen(out_file.c_str(), "a");
    if (!out) {
      std::fprintf(stderr, "game-sim: cannot open %s\n", out_file.c_str());
      return kExitUsage;
    }
  }
  if (!script_file.empty()) {
    std::ifstream in(script_file);
    if (!in) {
      std::fprintf(stderr, "game-sim: cannot read %s\n", script_file.c_str());
      return kExitUsage;
    }
    std::string line;
    while (std::getline(in, line)) steps.push_back(line);
  }

  // If getcwd fails, the start line reports an empty cwd.
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  std::string start =
      "{\"event\":\"start\",\"pid\":" + std::to_string(getpid()) + ",\"cwd\":\"" +
      utf::json_escaped(cwd) + "\",\"window\":\"" +
      utf::json_escaped(std::getenv("LAUNCHER_WINDOW") ? std::getenv("LAUNCHER_WINDOW") : "") +
      "\",\"args\":[";
  // Every argument is JSON-escaped and quoted; the first one has no leading comma.
  for (std::size_t i = 0; i < args.size(); ++i)
    start += (i ? ",\"" : "\"") + utf::json_escaped(args[i]) + "\"";
  emit(start + "]}");

  // The start line is printed before connecting, so it appears even when the connection fails.
  connect_window();
  // Runs the --step steps first, then the script lines, in order. If no step exits, the run ends
  // with code 0.
  for (const std::string& step : steps) run_step(step);
  finish(0);
}
