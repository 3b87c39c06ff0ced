// GoogleTest glue for the loopback peers: assertions on error values and
// on recorded requests, and the skips that several tests share. Only test
// binaries link it; the peers themselves know nothing of GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <expected>

#include "plugins/internal/base/error.h"
#include "testing/peak_memory.h"
#include "testing/recording_server.h"

namespace testing_support {

// Success when `value` holds no error; else a failure that shows the
// error's message. For EXPECT_OK and ASSERT_OK.
template <typename T>
::testing::AssertionResult IsOk(const char* expression,
                                const std::expected<T, base::Error>& value) {
  if (value.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed: " << value.error().message();
}

// The one request `server` received so far; fails the test otherwise.
RecordedRequest OnlyRequest(const RecordingServer& server);

}  // namespace testing_support

// EXPECT_OK(status_or_result) and ASSERT_OK(...): the error's message on failure.
#define EXPECT_OK(value) EXPECT_PRED_FORMAT1(::testing_support::IsOk, value)
#define ASSERT_OK(value) ASSERT_PRED_FORMAT1(::testing_support::IsOk, value)

// Skips the current test in sanitizer builds, where the resident size says
// nothing about what the code under test holds.
#define SKIP_UNLESS_RESIDENT_SIZE_IS_MEANINGFUL()                          \
  do {                                                                     \
    if (!::testing_support::kResidentSizeIsMeaningful) {                   \
      GTEST_SKIP() << "resident size is not measurable under a sanitizer"; \
    }                                                                      \
  } while (false)
