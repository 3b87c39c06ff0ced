/*
 * Supplies two line sinks, one that prints with a time stamp under a lock and one that discards.
 */
#include "tools/pelorin-sim/console.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace pelorin_sim {

LineSink StdoutSink() {
  return [](const std::string& line) {
    // Static, so all sinks made here share one lock and their lines cannot mix.
    static std::mutex mu;
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::lock_guard lock(mu);
    std::fprintf(stdout, "%s %s\n", stamp, line.c_str());
    std::fflush(stdout);
  };
}

LineSink NullSink() {
  return [](const std::string&) {};
}

}  // namespace pelorin_sim
