// Cancellation context for requests: the service's stop token plus an
// optional deadline. Copy freely; children narrow the deadline.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "plugins/internal/base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never stops and has no deadline.
  Context() = default;
  explicit Context(std::stop_token stop, std::optional<Clock::time_point> deadline = std::nullopt)
      : stop_(std::move(stop)), deadline_(deadline) {}

  // A child with the same stop token and the earlier of the two deadlines.
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  const std::stop_token& stop_token() const { return stop_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  bool Cancelled() const { return stop_.stop_requested(); }
  bool DeadlinePassed() const { return deadline_ && Clock::now() >= *deadline_; }

  // The error of a context that is cancelled or past its deadline:
  // "context canceled" or "context deadline exceeded".
  Error Err() const;

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

Error CancelledError();
Error DeadlineExceededError();

}  // namespace base
