// Waiting in tests: the one place a test polls for something another thread or process does.
//
// Every limit a test passes is for hangs only, never a speed check; LAUNCHER_TEST_TIME_SCALE (a
// positive number, default 1) multiplies all of them for slow runs (sanitizers, valgrind, a busy
// CI machine): `LAUNCHER_TEST_TIME_SCALE=4 ctest ...`. A test that has an event to wait on (a
// pipe, a process's end, a condition variable) waits on that with `scaled(limit)` instead.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace testing_support {

// The slow-run factor read once from LAUNCHER_TEST_TIME_SCALE; 1 when unset or not a positive
// number.
inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("LAUNCHER_TEST_TIME_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && value > 0 ? value : 1.0;
  }();
  return scale;
}

// A wait limit multiplied by the slow-run factor.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  const double ms = std::chrono::duration<double, std::milli>(limit).count() * time_scale();
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

// Calls done() until it returns true or the scaled timeout has passed, sleeping `step` between
// tries; whether done() became true (it is tried once more at the limit). done() runs on the
// calling thread, so it may also drive that thread's work (a GLib main context, a read).
template <class Predicate, class Rep, class Period>
bool wait_until(Predicate&& done, std::chrono::duration<Rep, Period> timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace testing_support
