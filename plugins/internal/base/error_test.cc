#include "plugins/internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "plugins/internal/base/context.h"

namespace base {
namespace {

TEST(Error, PlainErrorHasNoCause) {
  Error e("TESK_BASE_URL is required");
  EXPECT_EQ(e.message(), "TESK_BASE_URL is required");
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_FALSE(e.Is(ErrorKind::kCancelled));
  EXPECT_FALSE(e.Is(ErrorKind::kDeadlineExceeded));
}

TEST(Error, WrapPutsContextInFrontAndKeepsTheChain) {
  Error inner("HTTP 503");
  Error mid = Error::Wrap("post webhook", inner);
  Error outer = Error::Wrap("poll", mid);
  EXPECT_EQ(outer.message(), "poll: post webhook: HTTP 503");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "post webhook: HTTP 503");
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), "HTTP 503");
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
}

TEST(Error, OwnTextWithCauseKeepsTheCauseUnprinted) {
  Error e("heartbeat failed", DeadlineExceededError());
  EXPECT_EQ(e.message(), "heartbeat failed");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "context deadline exceeded");
  EXPECT_TRUE(e.Is(ErrorKind::kDeadlineExceeded));
}

TEST(Error, IsFindsAKindAnywhereInTheChain) {
  struct Case {
    Error err;
    bool cancelled;
    bool deadline;
  } cases[] = {
      {CancelledError(), true, false},
      {DeadlineExceededError(), false, true},
      {Error::Wrap("fetch detections", CancelledError()), true, false},
      {Error::Wrap("poll", Error::Wrap("fetch detections", DeadlineExceededError())), false, true},
      {Error::Wrap("poll", Error("context canceled")), false, false},  // text alone is no kind
      {Error("own", ErrorKind::kCancelled), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Is(ErrorKind::kCancelled), c.cancelled) << c.err.message();
    EXPECT_EQ(c.err.Is(ErrorKind::kDeadlineExceeded), c.deadline) << c.err.message();
  }
}

TEST(Error, CopiesShareAnUnchangingCause) {
  Error original = Error::Wrap("save cursor", CancelledError());
  Error copy = original;
  original = Error("replaced");
  EXPECT_EQ(copy.message(), "save cursor: context canceled");
  ASSERT_NE(copy.cause(), nullptr);
  EXPECT_TRUE(copy.Is(ErrorKind::kCancelled));
  EXPECT_EQ(original.cause(), nullptr);
}

TEST(Error, FailMakesAnUnexpectedResult) {
  Result<int> r = Fail("bad value");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bad value");
  Status s = Fail(Error::Wrap("step", Error("cause")));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "step: cause");
  EXPECT_NE(s.error().cause(), nullptr);
}

TEST(Error, ErrnoTextIsLowerCase) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ENOSPC, "no space left on device"},
      {EIO, "input/output error"},
  };
  for (const Case& c : cases) {
    Error e = ErrnoError(c.err);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.cause(), nullptr);
  }
  EXPECT_EQ(Error::Wrap("open state dir", ErrnoError(ENOENT)).message(),
            "open state dir: no such file or directory");
}

}  // namespace
}  // namespace base
