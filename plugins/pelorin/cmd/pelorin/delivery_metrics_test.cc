/*
 * Checks the metrics text and the bookkeeping behind it. Some tests format fixed values and
 * compare the text; others feed made-up passes to a deliveryMetrics object and read its values
 * back, with no service or network involved. The saving tests work in temporary folders and tell
 * from the file, or from its absence, whether a save wrote. Within a test the steps build on each
 * other, since totals and the record of the last write carry over from call to call.
 */
#include "plugins/pelorin/cmd/pelorin/delivery_metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/file_text.h"
#include "testing/temp_dir.h"

namespace pelorin {
namespace {

// Every field has a value of its own, so two metrics that swapped their sources would show. The
// times cover both forms: 1766025000000 prints without decimals, 1766025296042 with three.
TEST(DeliveryMetrics, FormatsEveryMetricWithTheCameraLabel) {
  const MetricsValues values{.accepted = 12,
                             .refused = 3,
                             .attempts = 16,
                             .lastAcceptedMs = 1766025296042,
                             .backlog = 4,
                             .heartbeatFailures = 1,
                             .startMs = 1766025000000,
                             .feedReadFailures = 7,
                             .feedFailingSinceMs = 1766025100500,
                             .oldestWaitingMs = 1766025200000,
                             .lastDeliveredMs = 1766025199999};
  const std::string want =
      "# HELP pelorin_deliveries_accepted_total Detections the webhook accepted with a 2xx "
      "answer.\n"
      "# TYPE pelorin_deliveries_accepted_total counter\n"
      "pelorin_deliveries_accepted_total{camera=\"cam-7\"} 12\n"
      "# HELP pelorin_deliveries_refused_total Deliveries the webhook answered with a status "
      "outside 2xx.\n"
      "# TYPE pelorin_deliveries_refused_total counter\n"
      "pelorin_deliveries_refused_total{camera=\"cam-7\"} 3\n"
      "# HELP pelorin_delivery_attempts_total Webhook posts sent, whatever came of them.\n"
      "# TYPE pelorin_delivery_attempts_total counter\n"
      "pelorin_delivery_attempts_total{camera=\"cam-7\"} 16\n"
      "# HELP pelorin_last_accepted_delivery_timestamp_seconds When the webhook last accepted a "
      "detection; 0 for not since the service started.\n"
      "# TYPE pelorin_last_accepted_delivery_timestamp_seconds gauge\n"
      "pelorin_last_accepted_delivery_timestamp_seconds{camera=\"cam-7\"} 1766025296.042\n"
      "# HELP pelorin_backlog_detections Detections the last pass read but did not get "
      "accepted.\n"
      "# TYPE pelorin_backlog_detections gauge\n"
      "pelorin_backlog_detections{camera=\"cam-7\"} 4\n"
      "# HELP pelorin_heartbeat_failures_total Heartbeats the host did not accept.\n"
      "# TYPE pelorin_heartbeat_failures_total counter\n"
      "pelorin_heartbeat_failures_total{camera=\"cam-7\"} 1\n"
      "# HELP pelorin_start_time_seconds When the service started.\n"
      "# TYPE pelorin_start_time_seconds gauge\n"
      "pelorin_start_time_seconds{camera=\"cam-7\"} 1766025000\n"
      "# HELP pelorin_feed_read_failures_total Detection page requests to the host that "
      "failed.\n"
      "# TYPE pelorin_feed_read_failures_total counter\n"
      "pelorin_feed_read_failures_total{camera=\"cam-7\"} 7\n"
      "# HELP pelorin_feed_failing_since_timestamp_seconds Since when every pass failed to read "
      "the host's feed; 0 while the last pass read it.\n"
      "# TYPE pelorin_feed_failing_since_timestamp_seconds gauge\n"
      "pelorin_feed_failing_since_timestamp_seconds{camera=\"cam-7\"} 1766025100.500\n"
      "# HELP pelorin_oldest_waiting_detection_timestamp_seconds Host time of the oldest "
      "detection waiting for delivery; 0 when none waits.\n"
      "# TYPE pelorin_oldest_waiting_detection_timestamp_seconds gauge\n"
      "pelorin_oldest_waiting_detection_timestamp_seconds{camera=\"cam-7\"} 1766025200\n"
      "# HELP pelorin_last_delivered_detection_timestamp_seconds Host time of the last detection "
      "the webhook accepted; 0 for none since the start.\n"
      "# TYPE pelorin_last_delivered_detection_timestamp_seconds gauge\n"
      "pelorin_last_delivered_detection_timestamp_seconds{camera=\"cam-7\"} 1766025199.999\n";
  // The whole text is compared, so a change to a name, a help text or the order of the metrics has
  // to be made here as well.
  EXPECT_EQ(FormatMetrics(values, "cam-7"), want);
}

TEST(DeliveryMetrics, EscapesTheCameraAsALabelValue) {
  // The camera holds a real quote, backslash and line feed. The raw string below expects each as a
  // two-character escape, while the é passes through unchanged.
  const std::string text = FormatMetrics({}, "a\"b\\c\nd é");
  EXPECT_NE(text.find(R"(pelorin_backlog_detections{camera="a\"b\\c\nd é"} 0)"), std::string::npos)
      << text;
}

TEST(DeliveryMetrics, PassesAddUpAndTheLastBacklogStands) {
  testing_support::TempDir dir;
  // The folder `sub` does not exist yet, so the save at the end also has to create it.
  const std::string path = dir.path() + "/sub/pelorin.prom";
  deliveryMetrics metrics(path, "cam-7", 5000);
  metrics.AddPass(
      {.attempts = 3, .accepted = 2, .refused = 1, .backlog = 5, .lastAcceptedMs = 9000}, 9100);
  // Attempts add up, 3 + 1 = 4, while the backlog is replaced, 5 by 1. The pass carries no
  // accepted time, so 9000 has to survive it.
  metrics.AddPass({.attempts = 1, .backlog = 1}, 9200);  // a pass that failed to connect
  metrics.AddHeartbeatFailure();
  const MetricsValues v = metrics.values();
  EXPECT_EQ(v.attempts, 4);
  EXPECT_EQ(v.accepted, 2);
  EXPECT_EQ(v.refused, 1);
  EXPECT_EQ(v.backlog, 1);
  EXPECT_EQ(v.lastAcceptedMs, 9000);  // kept through a pass that accepted nothing
  EXPECT_EQ(v.heartbeatFailures, 1);
  EXPECT_EQ(v.startMs, 5000);

  ASSERT_TRUE(metrics.Save().has_value());
  EXPECT_EQ(testing_support::ReadFileText(path), FormatMetrics(v, "cam-7"));
}

TEST(DeliveryMetrics, ASaveThatCannotWriteFailsWithTheMetricsLabel) {
  testing_support::TempDir dir;
  // A plain file stands where the path needs a folder. That stops the save even for root, whom a
  // folder without write permission would not stop.
  ASSERT_TRUE(testing_support::WriteFileText(dir.path() + "/file", "x"));
  deliveryMetrics metrics(dir.path() + "/file/pelorin.prom", "cam-7", 0);
  base::Status saved = metrics.Save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message().starts_with("create metrics directory: "))
      << saved.error().message();
}

// Flash storage wears with every write: a save that would write what the
// file already holds writes nothing. A removed file shows whether one did.
TEST(DeliveryMetrics, WritesOnlyWhenAValueChanged) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/pelorin.prom";
  deliveryMetrics metrics(path, "cam-7", 5000);
  // Tells whether the last save wrote, and removes the file so that the next call starts from
  // none. Save compares with its own record and does not look at the disk, so the removal itself
  // causes no new write.
  auto written = [&] {
    const bool there = std::filesystem::exists(path);
    std::filesystem::remove(path);
    return there;
  };

  ASSERT_TRUE(metrics.Save().has_value());
  EXPECT_TRUE(written()) << "the first save always writes";
  ASSERT_TRUE(metrics.Save().has_value());  // a heartbeat that went through
  EXPECT_FALSE(written());
  // The end time 6000 is not stored, as it matters just for a pass whose page read failed. The
  // values therefore stay equal.
  metrics.AddPass({}, 6000);  // an idle pass
  ASSERT_TRUE(metrics.Save().has_value());
  EXPECT_FALSE(written());
  metrics.AddHeartbeatFailure();
  ASSERT_TRUE(metrics.Save().has_value());
  EXPECT_TRUE(written());
  // Changes three values at once: attempts to 1, backlog to 1 and the oldest waiting time to 4000.
  metrics.AddPass({.attempts = 1, .backlog = 1, .oldestWaitingMs = 4000}, 7000);
  ASSERT_TRUE(metrics.Save().has_value());
  EXPECT_TRUE(written());
  // No attempt this time, and the same backlog and waiting time as before. A stored age instead of
  // a time would differ here and cause a write at each pass.
  metrics.AddPass({.backlog = 1, .oldestWaitingMs = 4000}, 8000);  // the same one waits again
  ASSERT_TRUE(metrics.Save().has_value());
  EXPECT_FALSE(written());
}

// The host's side as times that change only with what they tell: when the
// feed began to fail, and the host time of the oldest detection waiting.
TEST(DeliveryMetrics, TheFeedsFailuresAndTheOldestWaitingDetectionAreTracked) {
  // Nothing is saved in this test, so the path need not be writable.
  deliveryMetrics metrics("/nonexistent/m.prom", "cam-7", 0);
  // One pass and the values expected after it. The steps share one object, so their order matters:
  // the failure count runs 0, 1, 2, 2, 3, 3 over the six of them.
  struct Step {
    const char* name;
    exporter::PassCounts pass;
    std::int64_t now;
    std::int64_t failures, failing_since, oldest_waiting, last_delivered;
  } steps[] = {
      {"a delivery refused",
       {.attempts = 1, .refused = 1, .backlog = 2, .oldestWaitingMs = 500},
       1000,
       0,
       0,
       500,
       0},
      {"the page cannot be read", {.pageReadFailed = true}, 2000, 1, 2000, 500, 0},
      {"nor again: failing since the first", {.pageReadFailed = true}, 3000, 2, 2000, 500, 0},
      {"read again, delivered up to 700 and stopped at 800",
       {.attempts = 2, .accepted = 1, .oldestWaitingMs = 800, .lastDeliveredMs = 700},
       4000,
       2,
       0,
       800,
       700},
      {"delivered some, then a page failed: what waits is unknown",
       {.attempts = 1, .accepted = 1, .pageReadFailed = true, .lastDeliveredMs = 900},
       5000,
       3,
       5000,
       0,
       900},
      {"all delivered", {.attempts = 1, .accepted = 1, .lastDeliveredMs = 950}, 6000, 3, 0, 0, 950},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The step's time counts just when a page fails after a good pass: the failure at 2000 sets
    // the start, the one at 3000 keeps it, and the good pass at 4000 clears it.
    metrics.AddPass(step.pass, step.now);
    const MetricsValues v = metrics.values();
    EXPECT_EQ(v.feedReadFailures, step.failures);
    EXPECT_EQ(v.feedFailingSinceMs, step.failing_since);
    EXPECT_EQ(v.oldestWaitingMs, step.oldest_waiting);
    EXPECT_EQ(v.lastDeliveredMs, step.last_delivered);
  }
}

TEST(DeliveryMetrics, AFailedSaveIsTriedAgainWithoutAChange) {
  testing_support::TempDir dir;
  // A file in place of the folder makes the first save fail; removing it below clears the way for
  // the second.
  ASSERT_TRUE(testing_support::WriteFileText(dir.path() + "/sub", "x"));
  const std::string path = dir.path() + "/sub/pelorin.prom";
  deliveryMetrics metrics(path, "cam-7", 5000);
  metrics.AddHeartbeatFailure();
  ASSERT_FALSE(metrics.Save().has_value());
  std::filesystem::remove(dir.path() + "/sub");
  // No value has changed since the failure. This save writes because the failed one was not
  // recorded as written.
  ASSERT_TRUE(metrics.Save().has_value());
  EXPECT_EQ(testing_support::ReadFileText(path), FormatMetrics(metrics.values(), "cam-7"));
}

TEST(DeliveryMetrics, TheFileIsReadableByAll) {
  testing_support::TempDir dir;
  // The umask takes bits away from the mode of a new file, so it is fixed at 022, which leaves
  // 0644 whole. It belongs to the whole process, hence the result is kept in a variable and the
  // old mask put back before an assertion can leave the test.
  const mode_t mask = ::umask(022);
  deliveryMetrics metrics(dir.path() + "/pelorin.prom", "cam-7", 0);
  const bool saved = metrics.Save().has_value();
  ::umask(mask);
  ASSERT_TRUE(saved);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/pelorin.prom").c_str(), &st), 0);
  // The mask 07777 takes in the set-user, set-group and sticky bits, so a stray one would show
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(DeliveryMetrics, ADirectoryIsNoMetricsFile) {
  testing_support::TempDir dir;
  std::filesystem::create_directory(dir.path() + "/sub");
  std::filesystem::create_directory_symlink(dir.path() + "/sub", dir.path() + "/link");
  // The empty name stands for the temporary folder itself. The link shows that the check looks at
  // the target.
  for (const std::string name : {"/sub", "/link", ""}) {
    SCOPED_TRACE(name);
    const base::Status checked = CheckMetricsPath(dir.path() + name);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "PELORIN_METRICS_FILE must name a file, not a directory");
  }
  ASSERT_TRUE(testing_support::WriteFileText(dir.path() + "/file.prom", "x"));
  // Neither a missing file nor a missing folder is refused, since a save may still create them.
  for (const std::string name : {"/file.prom", "/missing.prom", "/missing/m.prom"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(CheckMetricsPath(dir.path() + name).has_value());
  }
}

}  // namespace
}  // namespace pelorin
