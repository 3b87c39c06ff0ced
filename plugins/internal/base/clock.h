// Steady-clock arithmetic that cannot overflow.
#pragma once

#include <chrono>

namespace base {

// `t + d`, held at the clock's largest time where the sum would overflow: a
// period of centuries simply never falls due. A negative `d` subtracts.
inline std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point t,
                                                           std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

}  // namespace base
