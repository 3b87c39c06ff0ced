// The wall clock in the service's unit: milliseconds since the Unix epoch,
// as detections are stamped.
#pragma once

#include <chrono>
#include <cstdint>

namespace testing_support {

inline std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace testing_support
