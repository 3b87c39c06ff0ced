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

#include "testing/gtest_support.h"
#include "testing/service_env.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "tools/pelorin-sim/generator.h"
#include "tools/pelorin-sim/host_server.h"
#include "tools/pelorin-sim/snapshot.h"
#include "tools/pelorin-sim/webhook_receiver.h"

namespace pelorin_sim {
namespace {

using namespace std::chrono_literals;
using testing_support::HeartbeatRecord;
using testing_support::HostDetection;
using testing_support::ServiceProcess;

constexpr auto kWait = 90s;  // generous: never a speed test
// Ends in a space. The receiver and the service are given the same string, so if only one of them
// trimmed it, the signatures would disagree.
const std::string kSecret = "s3cret ";

// Runs the real service binary between a simulated host and a simulated webhook. The tests compare
// what the receiver recorded with what the host's feed holds, so the expected values come from the
// generated data and not from fixed lists.
class ServiceAgainstSimulator : public ::testing::Test {
 protected:
  // The host and the receiver start before the environment is built, because it carries their
  // URLs, and the service starts last, so both are up when it first connects. fail_rate goes to
  // the receiver alone: the service is not told that deliveries will fail.
  void StartAll(double fail_rate) {
    receiver_ =
        std::make_unique<WebhookReceiver>(ReceiverSettings{kSecret, fail_rate, "", 3}, NullSink());
    ASSERT_OK(host_->Start());
    ASSERT_OK(receiver_->Start(0));
    generator_.Start();
    std::map<std::string, std::string> env =
        testing_support::ServiceEnvironment({.host_url = host_->url(),
                                             .token = "host-token",
                                             .webhook_url = receiver_->url(),
                                             .secret = kSecret,
                                             .camera = "cam-1",
                                             .state_dir = state_.path()});
    // These two filters are repeated by hand in KeptUpTo; a change here must be made there as
    // well, or the expected ids will be wrong.
    env["LABELS"] = "person,car";
    env["MINIMUM_CONFIDENCE"] = "0.5";
    env["INCLUDE_SNAPSHOT"] = "true";
    service_ = std::make_unique<ServiceProcess>(PELORIN_BINARY, env);
  }

  // Stops the service (exit 0 expected), then the simulator's generator.
  void StopService() {
    // The service goes first, so the feed is still being filled while it shuts down. Exit code 0
    // shows that it handled SIGTERM and was not killed by it.
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(kWait), 0) << service_->Stderr();
    generator_.Stop();
  }

  // The ids of cam-1's detections that pass the service's filter, in feed
  // order, up to and including `last`.
  std::vector<std::string> KeptUpTo(const std::string& last) const {
    std::vector<std::string> ids;
    // The position 0 without an id starts at the oldest detection, and the large limit fetches the
    // feed as a single page.
    for (const HostDetection& d : host_->feed().Page("cam-1", {0, std::nullopt, 1000000, ""})) {
      if ((d.label == "person" || d.label == "car") && d.confidence >= 0.5) {
        ids.push_back(std::to_string(d.id));
      }
      // Checked after the push, so `last` itself is included. Detections generated later are left
      // out, since the service may have been stopped before it could send them.
      if (std::to_string(d.id) == last) break;
    }
    return ids;
  }

  // Checks one delivery against the detection it names, looked up again in the host's feed.
  void ExpectSignedWithSnapshot(const DeliveryRecord& r) {
    SCOPED_TRACE(r.delivery_id);
    EXPECT_EQ(r.signature, SignatureCheck::kOk);
    EXPECT_EQ(r.camera_id, "cam-1");
    EXPECT_EQ(r.delivery_id, "cam-1:detection:" + r.detection_id);
    std::int64_t id = std::stoll(r.detection_id);
    const auto d = host_->feed().Find("cam-1", id);
    // Must be an ASSERT: it leaves this helper before d is dereferenced below.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(r.label, d->label);
    EXPECT_EQ(r.time_ms, d->time_ms);
    ASSERT_TRUE(r.has_snapshot);
    // Renders the same detection a second time and compares the bytes, which requires rendering to
    // give identical output for identical input.
    EXPECT_EQ(r.snapshot, *RenderSnapshot(*d));
  }

  // Members are destroyed in reverse order: the service first, then the receiver, the generator
  // and the host whose feed the generator was given, and the state folder last.
  testing_support::TempDir state_;
  std::unique_ptr<testing_support::FakeHost> host_ =
      MakeHost({"cam-1", "cam-2"}, {"host-token", false}, NullSink());
  // "dog" and cam-2 are there to be left out: the service is set to cam-1 and to the labels person
  // and car, so a delivery of either would fail the checks.
  DetectionGenerator generator_{{{"cam-1", "cam-2"}, 20, {"person", "car", "dog"}, {"edge"}, 11},
                                host_->feed()};
  std::unique_ptr<WebhookReceiver> receiver_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceAgainstSimulator, DeliversSignedInFeedOrderWithSnapshots) {
  StartAll(0);
  // Twelve is a minimum. More deliveries may arrive before the service stops, so the checks below
  // use however many were recorded.
  ASSERT_TRUE(receiver_->WaitForAccepted(12, kWait)) << service_->Stderr();
  // The next heartbeat (one every 5 s) reports delivery as working.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] {
        for (const HeartbeatRecord& beat : host_->Heartbeats()) {
          if (beat.ready && beat.health == "detection delivery active") return true;
        }
        return false;
      },
      kWait));
  StopService();

  // Read after the service has exited, so no delivery is still under way.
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
  // One comparison covers gaps, repeats and order. If 3, 5 and 8 were kept but only 3 and 8
  // arrived, KeptUpTo("8") would still list 5 and the vectors would differ.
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
      // Has to run before the insert below; otherwise a repeat that fails again would count as its
      // own earlier failure.
      EXPECT_TRUE(failed.count(r.delivery_id)) << r.delivery_id;
    }
    if (r.status == 503) {
      failed.insert(r.delivery_id);
    } else {
      EXPECT_EQ(r.status, 204);
      accepted.push_back(r.detection_id);
    }
  }
  // Without at least one failed delivery, the run would show nothing about retries.
  EXPECT_FALSE(failed.empty());
  ASSERT_FALSE(accepted.empty());
  // Holds only if a failed detection was accepted before any later one: had 5 failed and 8 gone
  // through first, the order would be 8, 5.
  EXPECT_EQ(accepted, KeptUpTo(accepted.back()));
}

}  // namespace
}  // namespace pelorin_sim
