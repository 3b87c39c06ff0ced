// The service binary over HTTPS, against a host that dribbles its answer, a
// receiver that answers out of turn, and through many failure paths whose
// log must never show a secret.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_host.h"
#include "testing/fake_webhook.h"
#include "testing/file_text.h"
#include "testing/gtest_support.h"
#include "testing/raw_server.h"
#include "testing/recording_server.h"
#include "testing/scripted_host.h"
#include "testing/service_env.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"
#include "testing/wait_until.h"
#include "testing/wall_clock.h"

namespace pelorin_test {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeHost;
using testing_support::FakeWebhook;
using testing_support::HostDetection;
using testing_support::LoopbackServer;
using testing_support::RawServer;
using testing_support::ReadFileText;
using testing_support::ScriptedHost;
using testing_support::ServiceProcess;
using testing_support::WaitUntil;

constexpr auto kWait = 60s;  // generous: never a speed test

// Every secret holds this marker; the log must never show it.
constexpr char kMarker[] = "SECRET";
constexpr char kToken[] = "tok-SECRET-5be1";
constexpr char kWebhookSecret[] = "whs-SECRET-77c0";
constexpr char kUserInfo[] = "usr-SECRET-a:pw-SECRET-41d9";

using testing_support::NowMs;

HostDetection At(std::int64_t id, std::int64_t time_ms) {
  HostDetection d;
  d.id = id;
  d.time_ms = time_ms;
  return d;
}

// `url` with user information put in front of its host.
std::string WithUser(const std::string& url, const std::string& userinfo = kUserInfo) {
  std::string out = url;
  out.insert(out.find("//") + 2, userinfo + "@");
  return out;
}

std::map<std::string, std::string> BaseEnv(const std::string& host, const std::string& webhook,
                                           const std::string& state) {
  return testing_support::ServiceEnvironment({.host_url = host,
                                              .token = kToken,
                                              .webhook_url = webhook,
                                              .secret = kWebhookSecret,
                                              .state_dir = state});
}

TEST(EndToEndHardening, HttpsThroughTheWholePass) {
  testing_support::TempDir certs;
  const auto ca = testing_support::MakeTlsTestCa(certs.path());
  ASSERT_OK(ca);
  FakeHost host("cam-7", kToken, ca->server);
  FakeWebhook webhook(ca->server);
  ASSERT_OK(host.Start());
  ASSERT_OK(webhook.Start());
  ASSERT_EQ(host.url().rfind("https://", 0), 0u);
  ASSERT_EQ(webhook.url().rfind("https://", 0), 0u);
  const std::int64_t t = NowMs() - 5000;
  ASSERT_TRUE(host.Add(At(1, t)));
  ASSERT_TRUE(host.Add(At(2, t + 1)));
  testing_support::TempDir state;
  auto env = BaseEnv(host.url(), webhook.url(), state.path());
  env["INCLUDE_SNAPSHOT"] = "true";
  env["SSL_CERT_FILE"] = ca->ca_file;

  ServiceProcess service(PELORIN_BINARY, env);
  ASSERT_TRUE(webhook.WaitForDeliveries(2, kWait)) << service.Stderr();
  // The pass is over once the cursor has been saved past both; the
  // heartbeat posted at start-up went over HTTPS as well.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        return ReadFileText(state.path() + "/cursor.json").find(R"("after_id":"2")") !=
                   std::string::npos &&
               host.heartbeat_count() > 0;
      },
      kWait))
      << service.Stderr();
  EXPECT_NE(host.HeartbeatBodies().front().find(R"("ready":true)"), std::string::npos)
      << host.HeartbeatBodies().front();
  // Nothing failed. (Checked before the stop, which logs the pass it may
  // cut off.)
  EXPECT_EQ(service.Stderr(), "");
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
  const auto deliveries = webhook.Deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(deliveries[i].ExactHeader("X-Tesk-Delivery-Id"),
              std::vector<std::string>{"cam-7:detection:" + std::to_string(i + 1)});
    // The snapshot was fetched over HTTPS as well.
    EXPECT_NE(deliveries[i].body.find(R"("evidence_jpeg_base64":")"), std::string::npos)
        << deliveries[i].body;
  }
}

// A host that answers every page request with `page_status` and
// `page_body`, and every snapshot with a small body of `snapshot_type`.
std::unique_ptr<ScriptedHost> HostAnswering(int page_status, std::string page_body,
                                            std::string snapshot_type = "image/jpeg") {
  auto host = std::make_unique<ScriptedHost>();
  host->SetLaterPages({page_status, std::move(page_body), "application/json"});
  host->SetOtherSnapshots({200, "\xff\xd8jpeg\xff\xd9", std::move(snapshot_type)});
  return host;
}

std::string PageWith(const std::string& snapshot_url) {
  return R"([{"id":"1","time_ms":)" + std::to_string(NowMs()) +
         R"(,"label":"person","confidence":0.9,"snapshot_url":")" + snapshot_url + R"("}])";
}

// Each case runs the service into one failure path, waits until its log
// shows that path was taken, and stops it; no line may show a secret.
TEST(EndToEndHardening, FailurePathsNeverLogSecrets) {
  testing_support::TempDir certs;
  const auto ca = testing_support::MakeTlsTestCa(certs.path());
  ASSERT_OK(ca);
  FakeHost host("cam-7", kToken);
  ASSERT_TRUE(host.Add(At(1, NowMs() - 1000)));
  FakeHost other_token_host("cam-7", "another-token");
  FakeHost tls_host("cam-7", kToken, ca->server);
  FakeWebhook webhook;
  webhook.SetResponder([](const FakeWebhook::Delivery&) { return 500; });
  FakeWebhook tls_webhook(ca->server);
  for (FakeHost* h : {&host, &other_token_host, &tls_host}) ASSERT_OK(h->Start());
  for (FakeWebhook* w : {&webhook, &tls_webhook}) ASSERT_OK(w->Start());
  const auto failing_host = HostAnswering(500, "");
  const auto bad_json_host = HostAnswering(200, R"({"detections":[{"id":1}]})");
  const auto html_snapshot_host =
      HostAnswering(200, PageWith("/api/plugin/detections/cam-7/1/snapshot.jpg"), "text/html");
  const auto foreign_snapshot_host =
      HostAnswering(200, PageWith("/api/plugin/detections/cam-8/1/snapshot.jpg"));
  const std::string closed = testing_support::ClosedURL();

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;  // set over the base environment
    std::vector<std::string> expect;         // log texts that show the path was taken
    int exit = 0;
  };
  const std::string poll = "level=WARN msg=poll err=\"";
  const std::string beat = "level=WARN msg=heartbeat err=\"";
  const Case cases[] = {
      {"host unreachable, URL credentials",
       {{"TESK_BASE_URL", WithUser(closed)}},
       {poll + "fetch detections: ", beat + "post heartbeat: "}},
      {"host refuses the token",
       {{"TESK_BASE_URL", other_token_host.url()}},
       {poll + "fetch detections: HTTP 401\""}},
      {"host fails, URL credentials",
       {{"TESK_BASE_URL", WithUser(failing_host->url())}},
       {poll + "fetch detections: HTTP 500\""}},
      {"page is no array",
       {{"TESK_BASE_URL", bad_json_host->url()}},
       {poll + "decode detections: "}},
      {"webhook fails, URL credentials",
       {{"WEBHOOK_URL", WithUser(webhook.url())}},
       {poll + "post webhook: HTTP 500\""}},
      {"webhook unreachable, URL credentials",
       {{"WEBHOOK_URL", WithUser(closed + "/hook")}},
       {poll + "post webhook: "}},
      {"host certificate unknown, URL credentials",
       {{"TESK_BASE_URL", WithUser(tls_host.url())}},
       {poll + "fetch detections: SSL certificate problem",
        beat + "post heartbeat: SSL certificate problem"}},
      {"webhook certificate unknown, URL credentials",
       {{"WEBHOOK_URL", WithUser(tls_webhook.url())}},
       {poll + "post webhook: SSL certificate problem"}},
      {"snapshot is no JPEG",
       {{"TESK_BASE_URL", WithUser(html_snapshot_host->url())}, {"INCLUDE_SNAPSHOT", "true"}},
       {poll + "fetch evidence: unexpected content type \\\"text/html\\\"\""}},
      {"snapshot of another camera",
       {{"TESK_BASE_URL", foreign_snapshot_host->url()}, {"INCLUDE_SNAPSHOT", "true"}},
       {poll + "fetch evidence: snapshot path is outside the granted camera\""}},
      {"base URL malformed around its password",
       {{"TESK_BASE_URL", "http://usr:pw-SECRET-41d9@[127.0.0.1/"}},
       {poll + "tesk_base_url must be http or https\"", beat + "parse tesk_base_url: "}},
      // Boost.URL 1.81 takes ":2/" for the path; libcurl refuses the URL.
      {"base URL with two ports and a password",
       {{"TESK_BASE_URL", "http://usr:pw-SECRET-41d9@127.0.0.1:1:2/"}},
       {poll + "fetch detections: ", beat + "post heartbeat: "}},
      {"base URL of another scheme with a password",
       {{"TESK_BASE_URL", "ftp://usr:pw-SECRET-41d9@127.0.0.1/"}},
       {poll + "tesk_base_url must be http or https\"", beat + "post heartbeat: "}},
      {"base URL port out of range with a password",
       {{"TESK_BASE_URL", "http://usr:pw-SECRET-41d9@127.0.0.1:99999/"}},
       {poll + "fetch detections: ", beat + "post heartbeat: "}},
      {"webhook URL malformed around its password",
       {{"WEBHOOK_URL", "https://usr:pw-SECRET-41d9@[::1/hook"}},
       {poll + "webhook_url must be http or https\""}},
      {"webhook URL with a space in its password",
       {{"WEBHOOK_URL", "http://usr:pw SECRET@127.0.0.1/hook"}},
       {poll + "webhook_url must be http or https\""}},
      {"token with a line break",
       {{"TESK_API_TOKEN", "tok-SECRET\r\nX-Injected: 1"}},
       {poll + "fetch detections: invalid HTTP header field value for \\\"Authorization\\\"\"",
        beat + "post heartbeat: invalid HTTP header field value"}},
      {"configuration refused",
       {{"CAMERA_ID", ""}, {"TESK_BASE_URL", WithUser(host.url())}},
       {"level=ERROR msg=config err=\"CAMERA_ID is required\""},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir state;
    auto env = BaseEnv(host.url(), webhook.url(), state.path());
    for (const auto& [k, v] : c.env) env[k] = v;
    ServiceProcess service(PELORIN_BINARY, env);
    for (const std::string& text : c.expect) {
      EXPECT_TRUE(service.WaitForStderr(text, kWait)) << text << "\nlog:\n" << service.Stderr();
    }
    if (c.exit == 0) service.Signal(SIGTERM);  // a refused start ends on its own
    EXPECT_EQ(service.Wait(kWait), c.exit);
    const std::string log = service.Stderr();
    EXPECT_EQ(log.find(kMarker), std::string::npos) << log;
  }
}

// The page opens, then one byte of white space arrives each second: only
// the client's overall limit of 20 s ends the request, while the page is read.
TEST(EndToEndHardening, DribblingHostIsCutOffByTheOverallLimit) {
  testing_support::RawServer host([](testing_support::RawServer::Connection& c) {
    if (c.method() == "POST") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (!c.Send(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n[")) {
      return;
    }
    while (c.Pause(1s) && c.Send(" ")) {
    }
  });
  FakeWebhook webhook;
  ASSERT_OK(webhook.Start());
  testing_support::TempDir state;
  ServiceProcess service(PELORIN_BINARY, BaseEnv(host.url(), webhook.url(), state.path()));
  EXPECT_TRUE(service.WaitForStderr(
      "level=WARN msg=poll err=\"decode detections: client timeout exceeded (20s)\"\n", kWait))
      << service.Stderr();
  // The next pass dribbles again; the stop ends it at once.
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
}

TEST(EndToEndHardening, StrayAnswerNeverMovesTheCursorPastARefusedDetection) {
  // The receiver accepts detection 1 with 204 and, 50 ms later, writes a
  // second 204 nobody asked for on the same connection; it refuses every
  // later delivery with 503. Detection 2, which comes after the stray bytes,
  // must stay refused: the cursor stays at 1.
  std::atomic<bool> stray_sent{false};
  std::atomic<int> refusals{0};
  RawServer receiver([&](RawServer::Connection& c) {
    if (c.number() == 0) {
      if (!c.Send("HTTP/1.1 204 No Content\r\n\r\n") || !c.Pause(50ms) ||
          !c.Send("HTTP/1.1 204 No Content\r\n\r\n")) {
        return;
      }
      stray_sent = true;
      if (!c.NextRequest()) return;
    }
    do {
      ++refusals;
      if (!c.Send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")) return;
    } while (c.NextRequest());
  });
  FakeHost host("cam-7", kToken);
  ASSERT_OK(host.Start());
  const std::int64_t t = NowMs() - 1000;
  ASSERT_TRUE(host.Add(At(1, t)));
  testing_support::TempDir state;
  ServiceProcess service(PELORIN_BINARY,
                         BaseEnv(host.url(), receiver.url() + "/hook", state.path()));
  const std::string cursor = state.path() + "/cursor.json";
  auto cursor_at = [&](const char* id) {
    return ReadFileText(cursor).find(std::string(R"("after_id":")") + id + "\"") !=
           std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return stray_sent.load() && cursor_at("1"); }, kWait))
      << service.Stderr();

  ASSERT_TRUE(host.Add(At(2, t + 1)));
  // Two refusals: the pass after the stray bytes, and one more after it.
  ASSERT_TRUE(WaitUntil([&] { return refusals.load() >= 2; }, kWait)) << service.Stderr();
  EXPECT_TRUE(service.WaitForStderr("level=WARN msg=poll err=\"post webhook: HTTP 503\"", kWait));
  EXPECT_TRUE(cursor_at("1")) << ReadFileText(cursor);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
  EXPECT_TRUE(cursor_at("1")) << ReadFileText(cursor);
}

}  // namespace
}  // namespace pelorin_test
