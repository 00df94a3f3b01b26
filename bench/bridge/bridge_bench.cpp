// Micro-benchmark of the bridge without the engine: the render-side check and packing, the
// message bytes both ways, the dispatch and the answer script, for a `sync` and an `async` echo.
// Compare with the page -> native -> page round trip measured in the real launcher.
//
//   bench_bridge [calls]        (default 200000)
#include "bridge/flags.hpp"
#include "bridge/host.hpp"
#include "bridge/render.hpp"
#include "bridge/ui_queue.hpp"

#include "api/test_api.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A script value backed by a string. It is true when the string is non-empty and never yields a
// list.
class Text : public bridge::ScriptValue {
 public:
  explicit Text(std::string s) : s_(std::move(s)) {}
  std::string to_string() const override { return s_; }
  int to_int() const override { return std::atoi(s_.c_str()); }
  double to_double() const override { return std::atof(s_.c_str()); }
  bool to_bool() const override { return !s_.empty(); }
  std::vector<std::string> to_string_list() const override { return {}; }

 private:
  std::string s_;
};

// A browser that runs nothing. It counts each answer script and its size, so the benchmark can
// tell when every call has been answered.
class Sink : public bridge::Browser {
 public:
  void run_script(const std::string& script) override {
    bytes += script.size();
    ++answers;
  }
  std::size_t bytes = 0;
  std::size_t answers = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200000;
  bridge::ScopedUiQueue ui;
  auto sink = std::make_shared<Sink>();
  // The host serves only the test API, whose functions include the sync and async echoes used
  // below.
  bridge::BrowserAPI_Impl host({TestAPI_Impl::spec()}, std::filesystem::current_path());
  host.start(sink);

  // The quotes, the newline and the non-ASCII UTF-8 bytes make the packing and message encoding do
  // escaping work on every call.
  const std::string payload = "a text of some length with \"quotes\", caf\xC3\xA9 and a line\n";
  for (const char* fn : {"test.echo_sync", "test.echo_async"}) {
    // The arguments are the function name, the call id "0" and the one argument.
    Text name(fn), id("0"), arg(payload);
    const bridge::ScriptValue* args[] = {&name, &id, &arg};
    sink->answers = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      bridge::ApiMessage message;
      std::string exception;
      // Each call takes the full path: pack on the render side, encode to bytes, decode, then
      // dispatch on the host.
      if (!bridge::pack_api_call(bridge::kApiNativeName, args, host.signatures(), message,
                                 exception))
        return 1;
      bridge::ApiMessage received;
      if (!bridge::decode_message(bridge::encode_message(message), received)) return 1;
      host.on_api_message(sink, received);
      // This runs the answers that are ready now. Async answers may still be queued when the loop
      // ends.
      ui.run_pending();
    }
    // The clock keeps running until the last async answer has arrived, so the waiting time is part
    // of the figure.
    ui.run_until([&] { return sink->answers == static_cast<std::size_t>(calls); });
    const double s = seconds_since(start);
    std::printf("%-16s %9d calls  %8.3f s  %10.0f calls/s  %6.2f us/call\n", fn, calls, s,
                calls / s, 1e6 * s / calls);
  }

  bridge::shutting_down = true;
  host.stop();
  return 0;
}
