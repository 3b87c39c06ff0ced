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

TEST(TickerTest, HoldsOneMissedTickAndDropsTheRest) {
  const auto start = Clock::now();
  Ticker ticker(300ms);
  std::stop_source stop;
  std::this_thread::sleep_for(700ms);  // ticks at 300 and 600 fell due
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  // The held tick comes at once, well before the next grid point (900).
  EXPECT_LT(Clock::now() - start, 900ms);
  // The next tick is the grid point after the long wait, not a queued one.
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_GE(Clock::now() - start, 900ms);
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
