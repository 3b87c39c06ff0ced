/*
 * Checks the three ways out of FailOnOutOfMemory: a failed allocation becomes an error value, the
 * step's own value or failure comes back unchanged, and a different exception passes through. The
 * steps throw by hand, so no memory has to run out.
 */
#include "plugins/internal/base/out_of_memory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace base {
namespace {

TEST(FailOnOutOfMemory, AFailedAllocationBecomesTheStepsFailure) {
  const Result<int> result = FailOnOutOfMemory([]() -> Result<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "out of memory");

  // std::bad_array_new_length derives from std::bad_alloc, so the same handler catches it.
  const Status status = FailOnOutOfMemory([]() -> Status { throw std::bad_array_new_length(); },
                                          "post heartbeat: out of memory");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "post heartbeat: out of memory");
}

TEST(FailOnOutOfMemory, TheStepsOwnOutcomePassesThrough) {
  EXPECT_EQ(FailOnOutOfMemory([]() -> Result<std::string> { return "cursor"; }).value(), "cursor");
  const Status failed = FailOnOutOfMemory([]() -> Status { return Fail("disk full"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
}

TEST(FailOnOutOfMemory, OtherExceptionsAreNotSwallowed) {
  EXPECT_THROW((void)FailOnOutOfMemory([]() -> Status { throw std::runtime_error("bug"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace base
