// The stand-in host's feed: kept in feed order, bounded by its retention.
// Its pages are read over HTTP in the simulator's paging tests.
#include "testing/host_feed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace testing_support {
namespace {

HostDetection At(std::int64_t id, std::int64_t time_ms, std::string camera = "cam-1") {
  HostDetection d;
  d.camera = std::move(camera);
  d.id = id;
  d.time_ms = time_ms;
  return d;
}

TEST(DetectionFeed, KeepsEachCameraInFeedOrder) {
  DetectionFeed feed({"cam-1"});
  EXPECT_TRUE(feed.Add(At(5, 100)));
  EXPECT_TRUE(feed.Add(At(6, 100)));            // same time, larger id
  EXPECT_FALSE(feed.Add(At(4, 100)));           // same time, smaller id
  EXPECT_FALSE(feed.Add(At(9, 99)));            // earlier time
  EXPECT_FALSE(feed.Add(At(0, 200)));           // ids are positive
  EXPECT_FALSE(feed.Add(At(7, 300, "cam-2")));  // unknown camera
  EXPECT_EQ(feed.Count("cam-1"), 2u);
  EXPECT_TRUE(feed.Find("cam-1", 6).has_value());
  EXPECT_FALSE(feed.Find("cam-1", 4).has_value());
  // Left empty, the camera is the first one and the snapshot its own path.
  ASSERT_TRUE(feed.Add(At(8, 400, "")));
  ASSERT_TRUE(feed.Find("cam-1", 8).has_value());
  EXPECT_EQ(feed.Find("cam-1", 8)->snapshot_url, "/api/plugin/detections/cam-1/8/snapshot.jpg");
  EXPECT_EQ(feed.Find("cam-1", 8)->playback_ms, 400);
}

TEST(DetectionFeed, DropsTheOldestBeyondItsRetention) {
  DetectionFeed feed({"cam-1"}, 3);
  for (std::int64_t id = 1; id <= 5; ++id) ASSERT_TRUE(feed.Add(At(id, 100 * id)));
  EXPECT_EQ(feed.Count("cam-1"), 3u);
  std::vector<std::int64_t> ids;
  for (const HostDetection& d : feed.Page("cam-1", {0, std::nullopt, 10, ""})) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_FALSE(feed.Find("cam-1", 2).has_value());
  ASSERT_TRUE(feed.Find("cam-1", 4).has_value());
  EXPECT_EQ(feed.Find("cam-1", 4)->time_ms, 400);
  EXPECT_EQ(feed.FirstTime("cam-1"), 300);
}

}  // namespace
}  // namespace testing_support
