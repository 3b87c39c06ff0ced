// The receiver in Python of docs/receivers.md, taken from the page as printed and run
// with the system's python3 against signed deliveries and against the
// service: it stores each detection once, keyed on the delivery id of the
// signed body, so neither the service's own repeats nor a genuine body resent
// under another X-Tesk-Delivery-Id header are stored twice, and a forged
// header cannot make it skip a detection still to come.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "plugins/internal/base/http_client.h"
#include "testing/fake_host.h"
#include "testing/file_text.h"
#include "testing/gtest_support.h"
#include "testing/listening_port.h"
#include "testing/markdown_block.h"
#include "testing/receiver_hmac.h"
#include "testing/service_env.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "testing/wall_clock.h"

namespace pelorin_test {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeHost;
using testing_support::ProcessOptions;
using testing_support::ReadFileText;
using testing_support::ReceiverHmacHex;
using testing_support::ServiceProcess;
using testing_support::WaitUntil;

constexpr auto kWait = 60s;                     // generous: never a speed test
constexpr char kPython[] = "/usr/bin/python3";  // Debian's package "python3"
const std::string kSecret = "receiver secret";

using testing_support::NowMs;

// A document as the service posts it for detection `id` of cam-7.
std::string Body(int id, const std::string& label) {
  const std::string n = std::to_string(id);
  return R"({"plugin_id":"com.korrimandel.pelorin","camera_id":"cam-7",)"
         R"("delivery_id":"cam-7:detection:)" +
         n + R"(","detection":{"id":")" + n +
         R"(","time_ms":1500,"playback_ms":1500,"channel":1,"event_type":"object","label":")" +
         label + R"(","confidence":0.9,"source":"edge","snapshot_url":""}})";
}

std::string Signed(const std::string& body) { return "sha256=" + ReceiverHmacHex(kSecret, body); }

// The receiver, written out from the page's block and listening on a port
// the system picks (its PORT variable).
class PythonReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kPython))
        << kPython << " is missing: bash scripts/install-deps.sh installs it";
    const std::optional<std::string> code = testing_support::FencedBlock(
        ReadFileText(std::string(PELORIN_SOURCE_DIR) + "/docs/receivers.md"),
        "## A receiver in Python", "python");
    ASSERT_TRUE(code.has_value())
        << "docs/receivers.md has no python block under its receiver heading";
    const std::string script = dir_.path() + "/receiver.py";
    ASSERT_TRUE(testing_support::WriteFileText(script, *code));

    receiver_ = std::make_unique<ServiceProcess>(
        kPython, ProcessOptions{.args = {script},
                                .env = {{"WEBHOOK_SECRET", kSecret}, {"PORT", "0"}},
                                .capture_stdout = true});
    std::optional<int> port;
    ASSERT_TRUE(WaitUntil([&] {
      port = testing_support::ListeningPort(receiver_->pid());
      return port.has_value() || !receiver_->running();
    }));
    ASSERT_TRUE(port.has_value()) << receiver_->Stderr();
    url_ = "http://127.0.0.1:" + std::to_string(*port) + "/hook";
  }

  void TearDown() override {
    if (receiver_) {
      receiver_->Signal(SIGTERM);
      receiver_->Wait(kWait);
    }
  }

  // What it stored: one line per detection on its standard output.
  std::string Stored() const { return receiver_->Stdout(); }

  // Posts `body` with the delivery id header unless it is absent and the
  // signature header unless it is empty.
  int Post(const std::string& body, const std::optional<std::string>& delivery_id,
           const std::string& signature) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = body;
    req.bypass_proxy = true;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("X-Tesk-Plugin", "com.korrimandel.pelorin");
    if (delivery_id) req.headers.Set("X-Tesk-Delivery-Id", *delivery_id);
    if (!signature.empty()) req.headers.Set("X-Tesk-Signature", signature);
    auto res = client_.Do(req);
    EXPECT_TRUE(res.has_value()) << res.error().message();
    return res ? res->status : 0;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<ServiceProcess> receiver_;
  std::string url_;
  base::HttpClient client_{std::chrono::seconds(30)};
};

TEST_F(PythonReceiverTest, ASignedBodyUnderAnotherDeliveryIdIsAnsweredAndNotStoredTwice) {
  const std::string first = Body(1, "person");
  const std::string second = Body(2, "car");
  struct Case {
    std::string name;
    std::optional<std::string> delivery_id;
    std::string signature;
    int want;
  } cases[] = {
      {"as the service sends it", "cam-7:detection:1", Signed(first), 204},
      {"sent again", "cam-7:detection:1", Signed(first), 204},
      {"resent under an id never seen", "cam-7:detection:999", Signed(first), 204},
      {"resent under the id of a detection still to come", "cam-7:detection:2", Signed(first), 204},
      {"resent without the header", std::nullopt, Signed(first), 204},
      {"signed by another secret", "cam-7:detection:3", "sha256=" + ReceiverHmacHex("other", first),
       401},
      {"not signed", "cam-7:detection:3", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(first, c.delivery_id, c.signature), c.want);
  }
  // The detection whose id a forged header carried is still stored when it
  // comes. The receiver handles one request at a time, so once its line is
  // out, every earlier request has been handled.
  EXPECT_EQ(Post(second, "cam-7:detection:2", Signed(second)), 204);
  const std::string want = "cam-7:detection:1 person 0.9\ncam-7:detection:2 car 0.9\n";
  EXPECT_TRUE(WaitUntil([&] { return Stored() == want; }, kWait))
      << Stored() << receiver_->Stderr();
}

TEST_F(PythonReceiverTest, TheServicesRepeatsAreAnsweredAndStoredOnce) {
  FakeHost host("cam-7", "host-token");
  ASSERT_OK(host.Start());
  const std::int64_t t = NowMs() - 5000;
  ASSERT_TRUE(host.Add({.id = 1, .time_ms = t, .label = "person"}));
  ASSERT_TRUE(host.Add({.id = 2, .time_ms = t + 1, .label = "car", .confidence = 0.75}));
  testing_support::TempDir state;
  const std::map<std::string, std::string> env =
      testing_support::ServiceEnvironment({.host_url = host.url(),
                                           .token = "host-token",
                                           .webhook_url = url_,
                                           .secret = kSecret,
                                           .state_dir = state.path()});
  const std::string cursor = state.path() + "/cursor.json";
  auto saved_past_both = [&] {
    return ReadFileText(cursor).find(R"("after_id":"2")") != std::string::npos;
  };
  const std::string want = "cam-7:detection:1 person 0.9\ncam-7:detection:2 car 0.75\n";

  {
    ServiceProcess service(PELORIN_BINARY, env);
    EXPECT_TRUE(WaitUntil(saved_past_both, kWait)) << service.Stderr();
    EXPECT_TRUE(WaitUntil([&] { return Stored() == want; }, kWait)) << Stored();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0);
  }

  // Without its cursor the service posts both again, with the same delivery
  // ids: each is answered 2xx (the cursor moves past it) and not stored again.
  ASSERT_TRUE(std::filesystem::remove(cursor));
  ServiceProcess again(PELORIN_BINARY, env);
  EXPECT_TRUE(WaitUntil(saved_past_both, kWait)) << again.Stderr();
  EXPECT_EQ(again.Stderr(), "");  // no refusal, no retry
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(kWait), 0);
  // Once the receiver has ended, all it wrote has been read.
  receiver_->Signal(SIGTERM);
  ASSERT_TRUE(receiver_->Wait(kWait).has_value());
  EXPECT_EQ(Stored(), want) << receiver_->Stderr();
}

}  // namespace
}  // namespace pelorin_test
