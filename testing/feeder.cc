#include "testing/feeder.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "testing/wall_clock.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The detections the feed is made of: label and confidence as the host
// lists them, and whether LABELS=person,car with MINIMUM_CONFIDENCE=0.5
// keeps them (labels compared trimmed and without regard to case, a
// confidence equal to the minimum kept).
struct Variant {
  const char* label;
  double confidence;
  bool kept;
};
constexpr Variant kVariants[] = {
    {"person", 0.9, true},   {"car", 0.5, true},  {" Person ", 0.75, true}, {"CAR", 0.99, true},
    {"person", 0.61, true},  {"car", 0.8, true},  {"dog", 0.95, false},     {"person", 0.49, false},
    {"bicycle", 0.6, false}, {"Car", 0.0, false},
};

}  // namespace

void Feeder::AddBurst(std::size_t n) {
  std::lock_guard lock(mu_);
  const std::int64_t t = std::max(NowMs(), last_time_ + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const Variant& v = kVariants[rng_() % std::size(kVariants)];
    HostDetection d;
    d.camera = kFeederCamera;
    d.id = ++last_id_;
    d.time_ms = t;
    d.label = v.label;
    d.confidence = v.confidence;
    d.source = rng_() % 2 == 0 ? "edge" : "server";
    if (!feed_.Add(d)) continue;
    entries_.push_back({d.id, d.time_ms, v.kept});
  }
  last_time_ = t;
}

void Feeder::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Feeder::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<FeedEntry> Feeder::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::int64_t Feeder::last_id() const {
  std::lock_guard lock(mu_);
  return last_id_;
}

void Feeder::Run() {
  while (!stop_) {
    std::size_t n = 1;
    std::chrono::microseconds pause;
    {
      std::lock_guard lock(mu_);
      pause = std::chrono::microseconds(static_cast<std::int64_t>(
          1e6 / per_second_ * std::uniform_real_distribution<double>(0.5, 1.5)(rng_)));
      // Now and then a burst longer than a page, so that passes page.
      if (rng_() % 100 < 2) n = 50 + rng_() % 200;
    }
    AddBurst(n);
    const auto until = Clock::now() + pause;
    while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(10ms);
  }
}

}  // namespace testing_support
