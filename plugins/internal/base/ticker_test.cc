#include "plugins/internal/base/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

TEST(TickerTest, TicksFollowTheGridFromConstruction) {
  const auto start = Clock::now();
  Ticker ticker(100ms);
  std::stop_source stop;
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_GE(Clock::now() - start, 100ms);
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_GE(Clock::now() - start, 200ms);
}

// The first grid point of a ticker made at `origin` that lies after `t`.
Clock::time_point NextGridPoint(Clock::time_point origin, Clock::duration period,
                                Clock::time_point t) {
  return origin + ((t - origin) / period + 1) * period;
}

TEST(TickerTest, HoldsOneMissedTickAndDropsTheRest) {
  constexpr auto kPeriod = 300ms;
  std::stop_source stop;
  // A scheduler that stalls this thread past a grid point spoils one
  // attempt; a ticker that waits for the grid instead of handing out the held
  // tick, or that queues the missed ones, fails every attempt.
  bool measured = false;
  for (int attempt = 0; attempt < 5 && !measured; ++attempt) {
    const auto before = Clock::now();
    Ticker ticker(kPeriod);
    const auto after = Clock::now();
    std::this_thread::sleep_for(2 * kPeriod + kPeriod / 3);  // two ticks fell due
    const auto called = Clock::now();
    ASSERT_TRUE(ticker.Wait(stop.get_token()));
    const auto held = Clock::now();
    // The grid started between `before` and `after`, so the grid point that
    // follows the call lies at most `after - before` before this one.
    const auto next_grid_point = NextGridPoint(after, kPeriod, called);
    // The held tick comes at once, before that grid point.
    if (held >= next_grid_point) continue;
    measured = true;
    // The next tick is that grid point, not a queued one.
    ASSERT_TRUE(ticker.Wait(stop.get_token()));
    EXPECT_GE(Clock::now(), next_grid_point - (after - before));
  }
  EXPECT_TRUE(measured) << "the held tick never came before the next grid point";
}

TEST(TickerTest, StopTokenEndsTheWait) {
  Ticker ticker(1h);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
  stopper.join();
}

TEST(TickerTest, StoppedTickerNeverTicks) {
  Ticker ticker(1ms);
  ticker.Stop();
  std::this_thread::sleep_for(5ms);
  std::stop_source stop;
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

TEST(TickerTest, LargestPeriodNeverFallsDueAndStillStops) {
  // About 292 years: now + period would overflow the clock.
  Ticker ticker(std::chrono::nanoseconds::max());
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
  stopper.join();
}

}  // namespace
}  // namespace base
