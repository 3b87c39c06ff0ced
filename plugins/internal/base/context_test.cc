/*
 * Checks that deadlines only narrow from parent to child, that a stop request reaches contexts
 * derived earlier, and that cancellation outranks a passed deadline. Each test derives contexts
 * from a default one or a stop source, then reads back the deadline, the state queries or the
 * error. Nothing sleeps: passed deadlines come from zero or negative timeouts, or from a time
 * already gone.
 */
#include "plugins/internal/base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, DefaultNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_FALSE(ctx.DeadlinePassed());
  EXPECT_FALSE(ctx.Cancelled() || ctx.DeadlinePassed());
  EXPECT_FALSE(ctx.deadline().has_value());
  // A default stop token has no stop state behind it, so no stop can ever be requested.
  EXPECT_FALSE(ctx.stop_token().stop_possible());
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  const auto now = Context::Clock::now();
  Context parent = Context().WithDeadline(now + 10s);

  Context shorter = parent.WithDeadline(now + 5s);
  ASSERT_TRUE(shorter.deadline().has_value());
  EXPECT_EQ(*shorter.deadline(), now + 5s);

  Context longer = parent.WithDeadline(now + 1h);
  ASSERT_TRUE(longer.deadline().has_value());
  EXPECT_EQ(*longer.deadline(), now + 10s);

  // WithTimeout measures from the moment of the call, so bound it from both sides.
  Context brief = parent.WithTimeout(2s);
  const auto after = Context::Clock::now();
  ASSERT_TRUE(brief.deadline().has_value());
  EXPECT_GE(*brief.deadline(), now + 2s);
  EXPECT_LE(*brief.deadline(), after + 2s);

  // An hour from the call is later than the parent's now + 10s, so the parent's deadline is kept.
  Context capped = parent.WithTimeout(1h);
  ASSERT_TRUE(capped.deadline().has_value());
  EXPECT_EQ(*capped.deadline(), now + 10s);
}

TEST(Context, LongestTimeoutSaturatesInsteadOfOverflowing) {
  // Added to a clock reading above zero, the largest duration would overflow, so the sum is held
  // at the clock's maximum.
  Context ctx = Context().WithTimeout(std::chrono::nanoseconds::max());
  ASSERT_TRUE(ctx.deadline().has_value());
  EXPECT_EQ(*ctx.deadline(), Context::Clock::time_point::max());
  EXPECT_FALSE(ctx.DeadlinePassed());
}

TEST(Context, PassedDeadlineReportsDeadlineExceeded) {
  // A zero timeout already counts as passed, because the deadline test is >= and the steady clock
  // never runs backwards.
  for (Context ctx : {Context().WithTimeout(0s), Context().WithTimeout(-1s),
                      Context().WithDeadline(Context::Clock::now() - 1ms)}) {
    EXPECT_TRUE(ctx.DeadlinePassed());
    EXPECT_TRUE(ctx.Cancelled() || ctx.DeadlinePassed());
    EXPECT_FALSE(ctx.Cancelled());
    Error err = ctx.Err();
    EXPECT_EQ(err.message(), "context deadline exceeded");
    EXPECT_TRUE(err.Is(ErrorKind::kDeadlineExceeded));
    EXPECT_FALSE(err.Is(ErrorKind::kCancelled));
  }
}

TEST(Context, StopReachesChildrenMadeBeforeIt) {
  std::stop_source stop;
  Context root(stop.get_token());
  Context child = root.WithTimeout(1h);
  Context grandchild = child.WithTimeout(30min);
  EXPECT_FALSE(grandchild.Cancelled() || grandchild.DeadlinePassed());

  // The derived contexts hold copies of the root's token, which share one stop state, so a single
  // request shows in all three.
  stop.request_stop();
  for (const Context* ctx : {&root, &child, &grandchild}) {
    EXPECT_TRUE(ctx->Cancelled());
    Error err = ctx->Err();
    EXPECT_EQ(err.message(), "context canceled");
    EXPECT_TRUE(err.Is(ErrorKind::kCancelled));
    EXPECT_FALSE(err.Is(ErrorKind::kDeadlineExceeded));
  }
}

TEST(Context, CancellationWinsOverAPassedDeadline) {
  std::stop_source stop;
  Context ctx = Context(stop.get_token()).WithTimeout(-1s);
  stop.request_stop();
  EXPECT_TRUE(ctx.DeadlinePassed());
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kCancelled));
}

}  // namespace
}  // namespace base
