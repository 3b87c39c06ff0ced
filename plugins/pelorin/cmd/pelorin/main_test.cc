// Starts the built service and checks its process behaviour: exit statuses,
// log records, heartbeats and signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "testing/fake_host.h"
#include "testing/fake_webhook.h"
#include "testing/file_text.h"
#include "testing/gtest_support.h"
#include "testing/service_env.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace pelorin_test {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeHost;
using testing_support::FakeWebhook;
using testing_support::ServiceProcess;
using testing_support::WaitUntil;

constexpr auto kWait = 30s;  // generous: never a speed test

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(host_.Start());
    ASSERT_OK(webhook_.Start());
  }
  std::map<std::string, std::string> Env() const {
    return testing_support::ServiceEnvironment(
        {.host_url = host_.url(), .webhook_url = webhook_.url(), .state_dir = state_.path()});
  }
  bool WaitForHeartbeats(long n) const {
    return WaitUntil([&] { return host_.heartbeat_count() >= n; }, kWait);
  }

  FakeHost host_{"cam-7", "tok"};
  FakeWebhook webhook_;
  testing_support::TempDir state_;
};

TEST_F(ServiceTest, RefusedConfigurationWritesOneErrorRecordAndExits2) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;
    const char* err;
  };
  const Case cases[] = {
      {"nothing set",
       {{"TESK_BASE_URL", ""}, {"WEBHOOK_URL", ""}, {"CAMERA_ID", ""}},
       "TESK_BASE_URL is required"},
      {"bad poll seconds", {{"POLL_SECONDS", "abc"}}, "POLL_SECONDS must be a positive integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Env();
    for (const auto& [k, v] : c.change) env[k] = v;
    ServiceProcess service(PELORIN_BINARY, env);
    EXPECT_EQ(service.Wait(kWait), 2);
    const std::regex line(std::string(R"(time=\S+ level=ERROR msg=config err=")") + c.err + "\"\n");
    EXPECT_TRUE(std::regex_match(service.Stderr(), line)) << service.Stderr();
  }
  EXPECT_EQ(host_.heartbeat_count(), 0);
  EXPECT_EQ(host_.page_request_count(), 0);
}

// Mistakes a configuration can hold without being refused: each is one
// WARN record at start, and the service runs on.
TEST_F(ServiceTest, SignsOfAMistakeAreWarnedOnceAtStartAndTheServiceRunsOn) {
  auto env = Env();
  env["POLL_SECONDS"] = "3600";  // one pass only, so none is in flight at the stop
  env["PELORIN_METRIC_FILE"] = "pelorin.prom";
  env["WEBHOOK_CLIENT_CERTIFICATE"] = "/etc/pelorin/client.pem";
  env["LABELS"] = "person car, dog;cat ,bus";
  env["MIN_CONFIDENCE"] = "0.5";  // not a name of the service's families
  ServiceProcess service(PELORIN_BINARY, env);
  ASSERT_TRUE(WaitForHeartbeats(2));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
  const std::string log = service.Stderr();
  const char* want[] = {
      R"(PELORIN_METRIC_FILE is not read \(did you mean PELORIN_METRICS_FILE\?\))",
      R"(WEBHOOK_CLIENT_CERTIFICATE is not read \(did you mean WEBHOOK_CLIENT_CERT\?\))",
      R"(LABELS entry \\"person car\\" holds white space; only commas separate labels)",
      R"(LABELS entry \\"dog;cat\\" holds \\";\\"; only commas separate labels)",
  };
  std::string lines;
  for (const char* err : want) {
    lines += std::string(R"(time=\S+ level=WARN msg=config err=")") + err + "\"\n";
  }
  EXPECT_TRUE(std::regex_match(log, std::regex(lines))) << log;
  EXPECT_GE(host_.page_request_count(), 1);
}

TEST_F(ServiceTest, UnloadableCursorStopsBeforeAnyHeartbeat) {
  const std::string files[] = {
      "{\"from_ms\":\"soon\"}\n",
      // A valid document, then a NUL byte and more text.
      std::string("{\"from_ms\":1000}\n\0tail", 23),
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file.substr(0, 16));
    ASSERT_TRUE(testing_support::WriteFileText(state_.path() + "/cursor.json", file));
    ServiceProcess service(PELORIN_BINARY, Env());
    EXPECT_EQ(service.Wait(kWait), 2);
    const std::regex line(
        R"(time=\S+ level=ERROR msg="load cursor" err="decode cursor: [^\n]*"\n)");
    EXPECT_TRUE(std::regex_match(service.Stderr(), line)) << service.Stderr();
  }
  EXPECT_EQ(host_.heartbeat_count(), 0);
}

TEST_F(ServiceTest, ReportsReadyAtOnceAndStopsSilentlyOnSigterm) {
  auto env = Env();
  env["POLL_SECONDS"] = "3600";  // one pass only, so none is in flight at the stop
  ServiceProcess service(PELORIN_BINARY, env);
  ASSERT_TRUE(WaitForHeartbeats(1));
  const std::string first = host_.HeartbeatBodies().front();
  EXPECT_TRUE(first == R"({"ready":true,"health":"waiting for first detection poll"})" ||
              first == R"({"ready":true,"health":"detection delivery active"})")
      << first;
  // The next beat, 5 s later, reports the finished first pass.
  ASSERT_TRUE(WaitForHeartbeats(2));
  EXPECT_EQ(host_.HeartbeatBodies()[1], R"({"ready":true,"health":"detection delivery active"})");
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
  EXPECT_EQ(service.Stderr(), "");
}

TEST_F(ServiceTest, SigintStopsItToo) {
  ServiceProcess service(PELORIN_BINARY, Env());
  ASSERT_TRUE(WaitForHeartbeats(1));
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(kWait), 0);
}

TEST_F(ServiceTest, SigintDuringAHeartbeatCutsItOffWithoutARecord) {
  host_.HangHeartbeats();
  ServiceProcess service(PELORIN_BINARY, Env());
  ASSERT_TRUE(WaitForHeartbeats(1));
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(kWait), 0);
  EXPECT_EQ(service.Stderr().find("heartbeat"), std::string::npos) << service.Stderr();
}

TEST_F(ServiceTest, FailedHeartbeatIsLoggedAndDeliveryGoesOn) {
  host_.SetHeartbeatStatus(503);
  ASSERT_TRUE(host_.Add({.id = 1,
                         .time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()}));
  ServiceProcess service(PELORIN_BINARY, Env());
  EXPECT_TRUE(
      service.WaitForStderr("level=WARN msg=heartbeat err=\"post heartbeat: HTTP 503\"\n", kWait))
      << service.Stderr();
  EXPECT_TRUE(webhook_.WaitForDeliveries(1, kWait));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
}

TEST_F(ServiceTest, LargestAcceptedIntervalsWork) {
  // The largest poll interval: one pass at start, then none for centuries.
  auto env = Env();
  env["POLL_SECONDS"] = "9223372036";
  ServiceProcess service(PELORIN_BINARY, env);
  ASSERT_TRUE(WaitForHeartbeats(1));
  ASSERT_TRUE(WaitUntil([&] { return host_.page_request_count() >= 1; }, kWait));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(host_.page_request_count(), 1);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
  EXPECT_EQ(service.Stderr(), "");

  // The largest look-back reaches before 1970: the fresh cursor is refused.
  env = Env();
  env["LOOKBACK_SECONDS"] = "9223372036";
  ServiceProcess refused(PELORIN_BINARY, env);
  EXPECT_EQ(refused.Wait(kWait), 2);
  const std::regex line(
      R"(time=\S+ level=ERROR msg="load cursor" err="initial from_ms must be non-negative"\n)");
  EXPECT_TRUE(std::regex_match(refused.Stderr(), line)) << refused.Stderr();
}

}  // namespace
}  // namespace pelorin_test
