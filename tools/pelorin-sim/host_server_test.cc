// The simulated host with a token per camera: a camera's token reads only
// that camera, and heartbeat lines name the camera whose service sent them,
// one line whenever that camera's health changes.
#include "tools/pelorin-sim/host_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/http_client.h"
#include "plugins/internal/sidecar/runtime.h"
#include "plugins/pelorin/internal/exporter/cursor.h"
#include "plugins/pelorin/internal/exporter/exporter.h"

namespace pelorin_sim {
namespace {

// Runs a host with one token per camera and collects its event lines. Each test gets a fixture of
// its own, so lines and heartbeats start out empty.
class CameraTokensTest : public ::testing::Test {
 protected:
  CameraTokensTest()
      : host_(MakeHost({"cam-1", "cam-2"}, {"", false, {{"cam-1", "tok-1"}, {"cam-2", "tok-2"}}},
                       [this](const std::string& line) {
                         std::lock_guard lock(mu_);
                         lines_.push_back(line);
                       })) {}

  void SetUp() override { ASSERT_TRUE(host_->Start(0)); }

  base::Status Beat(const std::string& token, bool ready, const std::string& health) {
    sidecar::Runtime rt{.Client = &client_, .BaseURL = host_->url(), .Token = token};
    return rt.Heartbeat(base::Context(), ready, health);
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The mutex and the lines are declared before host_ so that they outlive it: members are
  // destroyed in reverse order, and the host's sink writes to both.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<testing_support::FakeHost> host_;
  base::HttpClient client_{std::chrono::seconds(30)};
};

TEST_F(CameraTokensTest, HeartbeatLinesNameTheCameraAndFollowEachCamerasChanges) {
  // Two services beating in turn, each steady in its own state, then one change.
  for (int i = 0; i < 3; ++i) {
    // The two cameras must alternate here. A host that compared each beat with the one before it,
    // whatever its camera, would print six lines in this loop instead of two.
    ASSERT_TRUE(Beat("tok-1", true, "detection delivery active"));
    ASSERT_TRUE(Beat("tok-2", false, "detection delivery failed; check support logs"));
  }
  ASSERT_TRUE(Beat("tok-2", true, "detection delivery active"));

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "host  heartbeat cam-1: ready, \"detection delivery active\"",
                         "host  heartbeat cam-2: NOT READY, \"detection delivery failed; check "
                         "support logs\"",
                         "host  heartbeat cam-2: ready, \"detection delivery active\"",
                     }));
  const auto beats = host_->Heartbeats();
  // Beats that print no line are recorded too: 3 * 2 + 1 = 7.
  ASSERT_EQ(beats.size(), 7u);
  EXPECT_EQ(beats.front().camera, "cam-1");
  EXPECT_EQ(beats.back().camera, "cam-2");
}

TEST_F(CameraTokensTest, ACameraTokenReadsOnlyItsOwnCamera) {
  // A token that belongs to the other camera gives 403, while one the host does not know, the
  // empty one included, gives 401.
  struct Case {
    std::string token;
    std::string camera;
    std::string want_error;  // empty: the page is served
  } cases[] = {
      {"tok-1", "cam-1", ""},
      {"tok-2", "cam-2", ""},
      {"tok-1", "cam-2", "fetch detections: HTTP 403"},
      {"other", "cam-1", "fetch detections: HTTP 401"},
      {"", "cam-1", "fetch detections: HTTP 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + " reading " + c.camera);
    exporter::Exporter ex;
    ex.Client = &client_;
    ex.TESKBaseURL = host_->url();
    ex.TESKToken = c.token;
    ex.CameraID = c.camera;
    auto page = ex.fetchDetections(base::Context(), exporter::NewCursor(c.camera, "", 0), 10);
    if (c.want_error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // page that was served.
      EXPECT_TRUE(page.has_value()) << page.error().message();
    } else {
      // An ASSERT because the next check calls error(), which needs a result without a page.
      ASSERT_FALSE(page.has_value());
      EXPECT_EQ(page.error().message(), c.want_error);
    }
  }
  // Heartbeats refuse an unknown token as well, and Beat returns that as a failed status.
  EXPECT_FALSE(Beat("other", true, "x"));
}

}  // namespace
}  // namespace pelorin_sim
