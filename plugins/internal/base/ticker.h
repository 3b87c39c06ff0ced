// A ticker on a fixed grid that holds at most one due tick: after a long
// pass the next Wait returns at once, then waits return to the grid; further
// ticks that fell due meanwhile are dropped, never queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace base {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick falls due one period after construction.
  explicit Ticker(std::chrono::nanoseconds period);

  // Waits for the due tick and consumes it. Returns false, without waiting
  // further, once `stop` is requested or the ticker is stopped.
  bool Wait(const std::stop_token& stop);
  // No tick falls due any more; a Wait in progress returns false.
  void Stop();

 private:
  Clock::duration period_;
  Clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool stopped_ = false;
};

}  // namespace base
