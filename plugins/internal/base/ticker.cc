#include "plugins/internal/base/ticker.h"

#include "plugins/internal/base/clock.h"

namespace base {

Ticker::Ticker(std::chrono::nanoseconds period)
    : period_(std::chrono::duration_cast<Clock::duration>(period)),
      next_(SaturatingAdd(Clock::now(), period_)) {}

bool Ticker::Wait(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, stop, next_, [this] { return stopped_; }) && Clock::now() < next_) {
    return false;  // stop requested before the tick fell due
  }
  if (stopped_ || stop.stop_requested()) return false;
  // Consume the one held tick; drop the others that fell due meanwhile.
  Clock::time_point now = Clock::now();
  const auto missed = now > next_ ? (now - next_) / period_ : 0;
  next_ = SaturatingAdd(next_ + period_ * missed, period_);
  return true;
}

void Ticker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace base
