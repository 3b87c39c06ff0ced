/*
 * EXPECT_EQ records a failure but carries on, so an empty list must still yield a default request.
 */
#include "testing/gtest_support.h"

#include <vector>

namespace testing_support {

RecordedRequest OnlyRequest(const RecordingServer& server) {
  const std::vector<RecordedRequest> all = server.requests();
  EXPECT_EQ(all.size(), 1u) << "requests received";
  return all.empty() ? RecordedRequest{} : all.front();
}

}  // namespace testing_support
