// Polling for a condition with a bound, for tests and benchmarks that watch
// another thread or process: the bound is generous and only ends a wait
// that would otherwise never end, so no result depends on machine speed.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// A bound that only a hung peer or process reaches.
inline constexpr std::chrono::seconds kGenerousWait{60};

// Calls `done` until it returns true or `timeout` has passed; the last
// answer of `done`.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = kGenerousWait,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace testing_support
