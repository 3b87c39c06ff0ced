/*
 * Derives child contexts and names the error of an ended one; a timeout is first turned into a
 * deadline, so both kinds of child pass through the same narrowing step.
 */
#include "plugins/internal/base/context.h"

#include "plugins/internal/base/clock.h"

namespace base {

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(
      SaturatingAdd(Clock::now(), std::chrono::duration_cast<Clock::duration>(timeout)));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  if (deadline_ && *deadline_ < deadline) deadline = *deadline_;
  return Context(stop_, deadline);
}

Error Context::Err() const {
  // The stop is tested first, so it wins when the deadline has passed too.
  if (Cancelled()) return CancelledError();
  return DeadlineExceededError();
}

Error CancelledError() { return Error("context canceled", ErrorKind::kCancelled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

}  // namespace base
