// The built service against the simulator: every kept detection arrives at
// the simulated webhook signed, with its snapshot, once and in feed order;
// with failing deliveries, the retries fill every gap.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "plugins/internal/testing/temp_dir.h"
#include "plugins/pelorin/cmd/pelorin/process_runner.h"
#include "tools/pelorin-sim/detection_store.h"
#include "tools/pelorin-sim/generator.h"
#include "tools/pelorin-sim/host_server.h"
#include "tools/pelorin-sim/snapshot.h"
#include "tools/pelorin-sim/webhook_receiver.h"

namespace pelorin_sim {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 90s;  // generous: never a speed test
const std::string kSecret = "s3cret ";

class ServiceAgainstSimulator : public ::testing::Test {
 protected:
  void StartAll(double fail_rate) {
    receiver_ =
        std::make_unique<WebhookReceiver>(ReceiverSettings{kSecret, fail_rate, "", 3}, NullSink());
    ASSERT_TRUE(host_.Start(0));
    ASSERT_TRUE(receiver_->Start(0));
    generator_.Start();
    service_ = std::make_unique<pelorin_test::ServiceProcess>(
        PELORIN_BINARY, std::map<std::string, std::string>{
                            {"TESK_BASE_URL", host_.url()},
                            {"TESK_API_TOKEN", "host-token"},
                            {"WEBHOOK_URL", receiver_->url()},
                            {"WEBHOOK_SECRET", kSecret},
                            {"CAMERA_ID", "cam-1"},
                            {"LABELS", "person,car"},
                            {"MINIMUM_CONFIDENCE", "0.5"},
                            {"INCLUDE_SNAPSHOT", "true"},
                            {"POLL_SECONDS", "1"},
                            {"TESK_PLUGIN_STATE_DIR", state_.path()},
                        });
  }

  // Stops the service (exit 0 expected), then the simulator's generator.
  void StopService() {
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(kWait), 0) << service_->Stderr();
    generator_.Stop();
  }

  // The ids of cam-1's detections that pass the service's filter, in feed
  // order, up to and including `last`.
  std::vector<std::string> KeptUpTo(const std::string& last) const {
    std::vector<std::string> ids;
    for (const SimDetection& d : store_.Page("cam-1", {0, std::nullopt, 1000000, ""})) {
      if ((d.label == "person" || d.label == "car") && d.confidence >= 0.5) {
        ids.push_back(std::to_string(d.id));
      }
      if (std::to_string(d.id) == last) break;
    }
    return ids;
  }

  void ExpectSignedWithSnapshot(const DeliveryRecord& r) {
    SCOPED_TRACE(r.delivery_id);
    EXPECT_EQ(r.signature, SignatureCheck::kOk);
    EXPECT_EQ(r.camera_id, "cam-1");
    EXPECT_EQ(r.delivery_id, "cam-1:detection:" + r.detection_id);
    std::int64_t id = std::stoll(r.detection_id);
    const auto d = store_.Find("cam-1", id);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(r.label, d->label);
    EXPECT_EQ(r.time_ms, d->time_ms);
    ASSERT_TRUE(r.has_snapshot);
    EXPECT_EQ(r.snapshot, *RenderSnapshot(*d));
  }

  testing_support::TempDir state_;
  DetectionStore store_{{"cam-1", "cam-2"}};
  HostServer host_{{"host-token", false}, store_, NullSink()};
  DetectionGenerator generator_{{{"cam-1", "cam-2"}, 20, {"person", "car", "dog"}, {"edge"}, 11},
                                store_};
  std::unique_ptr<WebhookReceiver> receiver_;
  std::unique_ptr<pelorin_test::ServiceProcess> service_;
};

TEST_F(ServiceAgainstSimulator, DeliversSignedInFeedOrderWithSnapshots) {
  StartAll(0);
  ASSERT_TRUE(receiver_->WaitForAccepted(12, kWait)) << service_->Stderr();
  // The next heartbeat (one every 5 s) reports delivery as working.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  bool active = false;
  while (!active && std::chrono::steady_clock::now() < deadline) {
    for (const HeartbeatRecord& beat : host_.Heartbeats()) {
      active = active || (beat.ready && beat.health == "detection delivery active");
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(active);
  StopService();

  const auto got = receiver_->Deliveries();
  std::vector<std::string> ids;
  for (const DeliveryRecord& r : got) {
    EXPECT_EQ(r.status, 204);
    EXPECT_FALSE(r.repeat) << r.delivery_id;
    EXPECT_FALSE(r.out_of_order) << r.delivery_id;
    ExpectSignedWithSnapshot(r);
    ids.push_back(r.detection_id);
  }
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids, KeptUpTo(ids.back()));
}

TEST_F(ServiceAgainstSimulator, RetriesFillEveryGapLeftByFailures) {
  StartAll(0.3);
  ASSERT_TRUE(receiver_->WaitForAccepted(12, kWait)) << service_->Stderr();
  StopService();

  const auto got = receiver_->Deliveries();
  std::vector<std::string> accepted;
  std::set<std::string> failed;
  for (const DeliveryRecord& r : got) {
    ExpectSignedWithSnapshot(r);
    EXPECT_FALSE(r.out_of_order) << r.delivery_id;
    // A delivery comes again only after it failed.
    if (r.repeat) {
      EXPECT_TRUE(failed.count(r.delivery_id)) << r.delivery_id;
    }
    if (r.status == 503) {
      failed.insert(r.delivery_id);
    } else {
      EXPECT_EQ(r.status, 204);
      accepted.push_back(r.detection_id);
    }
  }
  EXPECT_FALSE(failed.empty());
  ASSERT_FALSE(accepted.empty());
  EXPECT_EQ(accepted, KeptUpTo(accepted.back()));
}

}  // namespace
}  // namespace pelorin_sim
