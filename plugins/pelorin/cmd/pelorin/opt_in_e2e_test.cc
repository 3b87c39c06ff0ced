// The opt-in extras of the built service, each against a real tool: the
// Standard Webhooks headers verified by the npm reference library
// (standardwebhooks) with and without a previous secret, the metrics file
// checked by promtool, and a client certificate demanded by an HTTPS
// receiver. With none of them set the request is byte for byte the one the
// service has always sent. Confinement stays on throughout.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "plugins/internal/base/http_client.h"
#include "testing/fake_host.h"
#include "testing/file_text.h"
#include "testing/gtest_support.h"
#include "testing/listening_port.h"
#include "testing/markdown_block.h"
#include "testing/raw_server.h"
#include "testing/receiver_hmac.h"
#include "testing/service_env.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"
#include "testing/wait_until.h"

namespace pelorin_test {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeHost;
using testing_support::ProcessOptions;
using testing_support::RawServer;
using testing_support::ReadFileText;
using testing_support::ServiceProcess;
using testing_support::TempDir;
using testing_support::WaitUntil;

constexpr auto kWait = 60s;  // generous: never a speed test
const std::string kNewSecret = "whsec_bmV3IHNlY3JldCBvZiAyNCBieXRlcyEhIQ==";
const std::string kOldSecret = "whsec_b2xkIHNlY3JldCBvZiAyNCBieXRlcyEhIQ==";
const std::string kOtherSecret = "whsec_b3RoZXIgc2VjcmV0IG9mIDI0IGJ5dGVzIQ==";

// A host with detections 1 and 2 of cam-7 at fixed times; the look-back
// of the environment below reaches back to them, so every body is the same
// in every run.
class OptInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(host_.Start());
    ASSERT_TRUE(host_.Add({.id = 1, .time_ms = 5000, .label = "person"}));
    ASSERT_TRUE(host_.Add({.id = 2, .time_ms = 5001, .label = "car", .confidence = 0.75}));
  }

  std::map<std::string, std::string> Env(const std::string& webhook_url,
                                         const std::string& state_dir) const {
    auto env = testing_support::ServiceEnvironment({.host_url = host_.url(),
                                                    .token = "host-token",
                                                    .webhook_url = webhook_url,
                                                    .secret = "today's secret",
                                                    .state_dir = state_dir});
    // Back to 2 s after the epoch, give or take a second: before both.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    env["LOOKBACK_SECONDS"] =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count() - 2);
    return env;
  }

  static bool SavedPastBoth(const std::string& state_dir) {
    return ReadFileText(state_dir + "/cursor.json").find(R"("after_id":"2")") != std::string::npos;
  }

  FakeHost host_{"cam-7", "host-token"};
};

// The first delivery's raw bytes, as the receiver read them.
class RawReceiver {
 public:
  RawReceiver()
      : server_([this](RawServer::Connection& c) {
          for (bool more = true; more; more = c.NextRequest()) {
            {
              const std::lock_guard lock(mu_);
              requests_.push_back(c.request());
            }
            if (!c.Send("HTTP/1.1 204 No Content\r\n\r\n")) return;
          }
        }) {}
  std::string url() const { return server_.url() + "/hook"; }
  int port() const { return server_.port(); }
  std::vector<std::string> requests() const {
    const std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  RawServer server_;
};

// Today's request for detection 1, as the contract fixes it: curl's Host and
// Accept, the service's four headers, the length, the body.
std::string TodaysRequest(int port) {
  const std::string body =
      R"({"plugin_id":"com.korrimandel.pelorin","camera_id":"cam-7",)"
      R"("delivery_id":"cam-7:detection:1","detection":{"id":"1","time_ms":5000,)"
      R"("playback_ms":5000,"channel":1,"event_type":"object","label":"person",)"
      R"("confidence":0.9,"source":"","snapshot_url":""}})";
  return "POST /hook HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: */*\r\nContent-Type: application/json\r\n"
         "X-Tesk-Plugin: com.korrimandel.pelorin\r\nX-Tesk-Delivery-Id: cam-7:detection:1\r\n"
         "X-Tesk-Signature: sha256=" +
         testing_support::ReceiverHmacHex("today's secret", body) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `request` without its lines whose name starts with `prefix`.
std::string WithoutHeaders(const std::string& request, const std::string& prefix) {
  std::string out;
  std::size_t start = 0;
  while (start < request.size()) {
    std::size_t end = request.find("\r\n", start);
    end = end == std::string::npos ? request.size() : end + 2;
    const std::string line = request.substr(start, end - start);
    if (!line.starts_with(prefix)) out += line;
    start = end;
  }
  return out;
}

TEST_F(OptInTest, WithNoneSetTheRequestIsTodaysByteForByte) {
  TempDir elsewhere;
  struct Case {
    std::string name;
    std::map<std::string, std::string> extra;
  } cases[] = {
      {"none set", {}},
      {"all set empty",
       {{"WEBHOOK_STANDARD_SECRET", ""},
        {"WEBHOOK_PREVIOUS_STANDARD_SECRET", ""},
        {"PELORIN_METRICS_FILE", ""},
        {"WEBHOOK_CLIENT_CERT", ""}}},
      // The metrics file changes nothing on the wire.
      {"metrics file", {{"PELORIN_METRICS_FILE", elsewhere.path() + "/pelorin.prom"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReceiver receiver;
    TempDir state;
    auto env = Env(receiver.url(), state.path());
    env.insert(c.extra.begin(), c.extra.end());
    ServiceProcess service(PELORIN_BINARY, env);
    EXPECT_TRUE(WaitUntil([&] { return SavedPastBoth(state.path()); }, kWait)) << service.Stderr();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0);
    EXPECT_EQ(service.Stderr(), "");
    const std::vector<std::string> got = receiver.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], TodaysRequest(receiver.port()));
  }

  // With the Standard Webhooks secret the same bytes carry three more lines.
  RawReceiver receiver;
  TempDir state;
  auto env = Env(receiver.url(), state.path());
  env["WEBHOOK_STANDARD_SECRET"] = kNewSecret;
  ServiceProcess service(PELORIN_BINARY, env);
  EXPECT_TRUE(WaitUntil([&] { return SavedPastBoth(state.path()); }, kWait)) << service.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
  const std::vector<std::string> got = receiver.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(WithoutHeaders(got[0], "Webhook-"), TodaysRequest(receiver.port()));
  EXPECT_NE(got[0].find("\r\nWebhook-Id: cam-7:detection:1\r\n"), std::string::npos) << got[0];
}

// The receiver of testing/standard_webhooks, with the npm library that the
// build installed beside it.
class NodeReceiver {
 public:
  NodeReceiver(const std::string& secret, int skew_seconds) {
    process_ = std::make_unique<ServiceProcess>(
        "/usr/bin/env",
        ProcessOptions{.args = {"node", std::string(NODE_RECEIVER_DIR) + "/receiver.mjs"},
                       .env = {{"WEBHOOK_SECRET", secret},
                               {"CLOCK_SKEW_SECONDS", std::to_string(skew_seconds)},
                               {"PATH", "/usr/local/bin:/usr/bin:/bin"}},
                       .capture_stdout = true});
    WaitUntil([&] {
      port_ = testing_support::ListeningPort(process_->pid());
      return port_.has_value() || !process_->running();
    });
  }
  ~NodeReceiver() {
    process_->Signal(SIGTERM);
    process_->Wait(kWait);
  }
  bool listening() const { return port_.has_value(); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_.value_or(0)) + "/hook";
  }
  const ServiceProcess& process() const { return *process_; }

 private:
  std::unique_ptr<ServiceProcess> process_;
  std::optional<int> port_;
};

TEST_F(OptInTest, StandardWebhooksReceiversVerifyThroughRotationAndRefuseStaleTimes) {
  ASSERT_TRUE(std::filesystem::exists(std::string(NODE_RECEIVER_DIR) +
                                      "/node_modules/standardwebhooks/package.json"))
      << "the npm fixture did not install standardwebhooks";
  struct Case {
    std::string name;
    std::string current, previous;  // the service's secrets
    std::string known;              // the one secret the receiver knows
    int skew_seconds;
    std::string want;  // the receiver's line for detection 1
  } cases[] = {
      {"current secret only", kNewSecret, "", kNewSecret, 0, "verified cam-7:detection:1"},
      {"rotating: receiver still on the old one", kNewSecret, kOldSecret, kOldSecret, 0,
       "verified cam-7:detection:1"},
      {"rotating: receiver on the new one", kNewSecret, kOldSecret, kNewSecret, 0,
       "verified cam-7:detection:1"},
      {"rotation over: the old one no longer signs", kNewSecret, "", kOldSecret, 0,
       "refused cam-7:detection:1 No matching signature found"},
      {"a secret the service does not hold", kNewSecret, kOldSecret, kOtherSecret, 0,
       "refused cam-7:detection:1 No matching signature found"},
      {"replayed ten minutes later", kNewSecret, "", kNewSecret, 600,
       "refused cam-7:detection:1 Message timestamp too old"},
      {"from ten minutes ahead", kNewSecret, "", kNewSecret, -600,
       "refused cam-7:detection:1 Message timestamp too new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeReceiver receiver(c.known, c.skew_seconds);
    ASSERT_TRUE(receiver.listening()) << receiver.process().Stderr();
    TempDir state;
    auto env = Env(receiver.url(), state.path());
    env["WEBHOOK_STANDARD_SECRET"] = c.current;
    if (!c.previous.empty()) env["WEBHOOK_PREVIOUS_STANDARD_SECRET"] = c.previous;
    ServiceProcess service(PELORIN_BINARY, env);
    const bool accepted = c.want.starts_with("verified");
    if (accepted) {
      EXPECT_TRUE(WaitUntil([&] { return SavedPastBoth(state.path()); }, kWait))
          << service.Stderr();
      const std::string want = "verified cam-7:detection:1\nverified cam-7:detection:2\n";
      EXPECT_TRUE(WaitUntil([&] { return receiver.process().Stdout() == want; }, kWait))
          << receiver.process().Stdout();
      EXPECT_EQ(service.Stderr(), "");
    } else {
      EXPECT_TRUE(receiver.process().WaitForStdout(c.want + "\n", kWait))
          << receiver.process().Stdout();
      EXPECT_TRUE(service.WaitForStderr("post webhook: HTTP 400", kWait)) << service.Stderr();
      EXPECT_FALSE(std::filesystem::exists(state.path() + "/cursor.json"));
    }
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0);
  }
}

// A Standard Webhooks signature made here with OpenSSL alone, for requests
// the test sends itself. `key` is the decoded secret.
std::string SignStandard(const std::string& key, const std::string& id, std::int64_t timestamp,
                         const std::string& body) {
  const std::string text = id + "." + std::to_string(timestamp) + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_len);
  unsigned char encoded[64 + 1];
  const int n = EVP_EncodeBlock(encoded, mac, static_cast<int>(mac_len));
  return "v1," + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

std::string DecodedSecret(const std::string& secret) {
  const std::string text = secret.substr(std::string("whsec_").size());
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==")  ? 2
                                            : text.ends_with('=') ? 1
                                                                  : 0));
  return out;
}

// The port a receiver started with port 0 listens on; nothing when it
// ended first or never listened.
std::optional<int> ReceiverPort(ServiceProcess& receiver) {
  std::optional<int> port;
  WaitUntil([&] {
    port = testing_support::ListeningPort(receiver.pid());
    return port.has_value() || !receiver.running();
  });
  return port;
}

// Writes the Standard Webhooks receiver in Python of docs/receivers.md,
// taken from the page as printed, to `script`; false when the page has no
// such block or the file cannot be written.
bool WriteDocumentedReceiver(const std::string& script) {
  const std::optional<std::string> code = testing_support::FencedBlock(
      ReadFileText(std::string(PELORIN_SOURCE_DIR) + "/docs/receivers.md"),
      "### A Standard Webhooks receiver in Python", "python");
  return code.has_value() && testing_support::WriteFileText(script, *code);
}

// The Standard Webhooks receiver in Python of docs/receivers.md, taken from
// the page as printed.
TEST_F(OptInTest, TheDocumentedStandardWebhooksReceiverVerifiesThroughRotationAndRefusesReplays) {
  TempDir dir;
  const std::string script = dir.path() + "/receiver.py";
  ASSERT_TRUE(WriteDocumentedReceiver(script)) << "docs/receivers.md has no such python block";
  auto start_receiver = [&](const std::string& secret) {
    return std::make_unique<ServiceProcess>(
        "/usr/bin/python3",
        ProcessOptions{.args = {script},
                       .env = {{"WEBHOOK_STANDARD_SECRET", secret}, {"PORT", "0"}},
                       .capture_stdout = true});
  };
  auto port_of = [](const ServiceProcess& p) {
    std::optional<int> port;
    WaitUntil([&] {
      port = testing_support::ListeningPort(p.pid());
      return port.has_value() || !p.running();
    });
    return port;
  };

  // While rotating, a receiver on either secret stores both detections.
  for (const std::string& known : {kOldSecret, kNewSecret}) {
    SCOPED_TRACE(known == kOldSecret ? "receiver on the old secret" : "receiver on the new one");
    auto receiver = start_receiver(known);
    const std::optional<int> port = port_of(*receiver);
    ASSERT_TRUE(port.has_value()) << receiver->Stderr();
    TempDir state;
    auto env = Env("http://127.0.0.1:" + std::to_string(*port) + "/hook", state.path());
    env["WEBHOOK_STANDARD_SECRET"] = kNewSecret;
    env["WEBHOOK_PREVIOUS_STANDARD_SECRET"] = kOldSecret;
    ServiceProcess service(PELORIN_BINARY, env);
    EXPECT_TRUE(WaitUntil([&] { return SavedPastBoth(state.path()); }, kWait)) << service.Stderr();
    const std::string want = "cam-7:detection:1 person 0.9\ncam-7:detection:2 car 0.75\n";
    EXPECT_TRUE(WaitUntil([&] { return receiver->Stdout() == want; }, kWait)) << receiver->Stdout();
    EXPECT_EQ(service.Stderr(), "");
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0);
    receiver->Signal(SIGTERM);
    receiver->Wait(kWait);
  }

  // Requests signed here: fresh ones pass, a replay and a wrong key do not.
  auto receiver = start_receiver(kNewSecret);
  const std::optional<int> port = port_of(*receiver);
  ASSERT_TRUE(port.has_value()) << receiver->Stderr();
  const std::string body =
      R"({"delivery_id":"cam-9:detection:1","detection":{"label":"person","confidence":0.9}})";
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string key = DecodedSecret(kNewSecret);
  struct Case {
    std::string name;
    std::int64_t timestamp;
    std::string signature;
    int want;
  } cases[] = {
      {"fresh", now, SignStandard(key, "cam-9:detection:1", now, body), 204},
      {"second of two signatures", now,
       SignStandard(DecodedSecret(kOtherSecret), "cam-9:detection:1", now, body) + " " +
           SignStandard(key, "cam-9:detection:1", now, body),
       204},
      {"replayed ten minutes later", now - 600,
       SignStandard(key, "cam-9:detection:1", now - 600, body), 401},
      {"another key", now,
       SignStandard(DecodedSecret(kOtherSecret), "cam-9:detection:1", now, body), 401},
      {"signed for another id", now, SignStandard(key, "cam-9:detection:2", now, body), 401},
  };
  base::HttpClient client(std::chrono::seconds(30));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(*port) + "/hook";
    req.body = body;
    req.bypass_proxy = true;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Webhook-Id", "cam-9:detection:1");
    req.headers.Set("Webhook-Timestamp", std::to_string(c.timestamp));
    req.headers.Set("Webhook-Signature", c.signature);
    auto res = client.Do(req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, c.want);
    res->body.Close();
  }
  receiver->Signal(SIGTERM);
  receiver->Wait(kWait);
}

// A camera id outside ASCII: both receivers read the Webhook-Id header as
// Latin-1, so it must arrive as ASCII (percent-encoded) for either to verify.
TEST_F(OptInTest, ANonAsciiCameraVerifiesAtTheNpmAndTheDocumentedReceiver) {
  const std::string camera = "kamera-\xc3\xa4";
  FakeHost host{camera, "host-token"};
  ASSERT_OK(host.Start());
  ASSERT_TRUE(host.Add({.id = 1, .time_ms = 5000, .label = "person"}));
  ASSERT_TRUE(host.Add({.id = 2, .time_ms = 5001, .label = "car", .confidence = 0.75}));
  auto env_for = [&](const std::string& webhook_url, const std::string& state_dir) {
    auto env = Env(webhook_url, state_dir);
    env["TESK_BASE_URL"] = host.url();
    env["CAMERA_ID"] = camera;
    env["WEBHOOK_STANDARD_SECRET"] = kNewSecret;
    return env;
  };

  {
    SCOPED_TRACE("npm standardwebhooks");
    NodeReceiver receiver(kNewSecret, 0);
    ASSERT_TRUE(receiver.listening()) << receiver.process().Stderr();
    TempDir state;
    ServiceProcess service(PELORIN_BINARY, env_for(receiver.url(), state.path()));
    EXPECT_TRUE(WaitUntil([&] { return SavedPastBoth(state.path()); }, kWait))
        << service.Stderr() << receiver.process().Stdout();
    const std::string want =
        "verified kamera-%C3%A4:detection:1\nverified kamera-%C3%A4:detection:2\n";
    EXPECT_TRUE(WaitUntil([&] { return receiver.process().Stdout() == want; }, kWait))
        << receiver.process().Stdout();
    EXPECT_EQ(service.Stderr(), "");
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0);
  }

  SCOPED_TRACE("the Python receiver of docs/receivers.md");
  TempDir dir;
  const std::string script = dir.path() + "/receiver.py";
  ASSERT_TRUE(WriteDocumentedReceiver(script)) << "docs/receivers.md has no such python block";
  ServiceProcess receiver("/usr/bin/python3",
                          ProcessOptions{.args = {script},
                                         .env = {{"WEBHOOK_STANDARD_SECRET", kNewSecret},
                                                 {"PORT", "0"},
                                                 {"PYTHONIOENCODING", "utf-8"}},
                                         .capture_stdout = true});
  const std::optional<int> port = ReceiverPort(receiver);
  ASSERT_TRUE(port.has_value()) << receiver.Stderr();
  TempDir state;
  ServiceProcess service(
      PELORIN_BINARY, env_for("http://127.0.0.1:" + std::to_string(*port) + "/hook", state.path()));
  EXPECT_TRUE(WaitUntil([&] { return SavedPastBoth(state.path()); }, kWait))
      << service.Stderr() << receiver.Stderr();
  const std::string want =
      camera + ":detection:1 person 0.9\n" + camera + ":detection:2 car 0.75\n";
  EXPECT_TRUE(WaitUntil([&] { return receiver.Stdout() == want; }, kWait)) << receiver.Stdout();
  EXPECT_EQ(service.Stderr(), "");
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
  receiver.Signal(SIGTERM);
  receiver.Wait(kWait);
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// promtool's verdict on a metrics file: its output, empty when all is well.
std::string Promtool(const std::string& file, int* status) {
  ServiceProcess promtool(
      "/bin/sh", ProcessOptions{.args = {"-c", "promtool check metrics < \"$1\"", "sh", file},
                                .env = {{"PATH", "/usr/bin:/bin"}},
                                .capture_stdout = true});
  const std::optional<int> done = promtool.Wait(kWait);
  *status = done.value_or(-1);
  return promtool.Stdout() + promtool.Stderr();
}

// The value of the sample named `name` in a metrics file, or "".
std::string Sample(const std::string& text, const std::string& name) {
  const std::string prefix = "\n" + name + "{camera=\"cam-7\"} ";
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  const std::size_t start = at + prefix.size();
  return text.substr(start, text.find('\n', start) - start);
}

TEST_F(OptInTest, TheMetricsFileCountsDeliveriesAndPassesPromtool) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/promtool"))
      << "promtool is missing: bash scripts/install-deps.sh installs it (package prometheus)";
  TempDir collector;  // a folder outside the state directory, as a textfile collector's
  struct Case {
    std::string name;
    std::string file;     // PELORIN_METRICS_FILE
    std::string written;  // where it lands
    int webhook_status;
    std::string accepted, refused, backlog;
  };
  const std::string in_state = "pelorin.prom";
  TempDir state_a, state_b;
  const Case cases[] = {
      {"in the state directory, webhook accepting", in_state, state_a.path() + "/pelorin.prom", 204,
       "2", "0", "0"},
      {"in a collector folder made at start, webhook refusing",
       collector.path() + "/textfile/cam-7.prom", collector.path() + "/textfile/cam-7.prom", 503,
       "0", "", "2"},
  };
  TempDir* states[] = {&state_a, &state_b};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int status = c.webhook_status;
    RawServer webhook([status](RawServer::Connection& conn) {
      conn.Send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n");
    });
    auto env = Env(webhook.url() + "/hook", states[i]->path());
    env["PELORIN_METRICS_FILE"] = c.file;
    ServiceProcess service(PELORIN_BINARY, env);
    std::string text;
    EXPECT_TRUE(WaitUntil(
        [&] {
          text = ReadFileText(c.written);
          const std::string refused = Sample(text, "pelorin_deliveries_refused_total");
          return Sample(text, "pelorin_deliveries_accepted_total") == c.accepted &&
                 (c.refused.empty() ? refused != "" && refused != "0" : refused == c.refused) &&
                 Sample(text, "pelorin_backlog_detections") == c.backlog;
        },
        kWait))
        << text << service.Stderr();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0);
    EXPECT_NE(Sample(text, "pelorin_start_time_seconds"), "0");
    EXPECT_EQ(Sample(text, "pelorin_heartbeat_failures_total"), "0");
    EXPECT_EQ(Sample(text, "pelorin_last_accepted_delivery_timestamp_seconds") == "0",
              c.accepted == "0");
    // The host's times of detections 1 (5000 ms) and 2 (5001 ms).
    EXPECT_EQ(Sample(text, "pelorin_last_delivered_detection_timestamp_seconds"),
              c.accepted == "0" ? "0" : "5.001");
    EXPECT_EQ(Sample(text, "pelorin_oldest_waiting_detection_timestamp_seconds"),
              c.accepted == "0" ? "5" : "0");
    EXPECT_EQ(Sample(text, "pelorin_feed_read_failures_total"), "0");
    // Readable by a collector that runs as a user of its own.
    EXPECT_EQ(std::filesystem::status(c.written).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644 & ~CurrentUmask()));
    int checked = -1;
    const std::string verdict = Promtool(c.written, &checked);
    EXPECT_EQ(checked, 0) << verdict;
    EXPECT_EQ(verdict, "");
  }
}

TEST_F(OptInTest, AMetricsFileThatCannotBeWrittenIsReportedAndDeliveryGoesOn) {
  host_.SetHeartbeatStatus(503);
  RawServer webhook(
      [](RawServer::Connection& conn) { conn.Send("HTTP/1.1 204 No Content\r\n\r\n"); });
  TempDir state, other;
  ASSERT_TRUE(testing_support::WriteFileText(other.path() + "/not-a-folder", "x"));
  auto env = Env(webhook.url() + "/hook", state.path());
  env["PELORIN_METRICS_FILE"] = other.path() + "/not-a-folder/pelorin.prom";
  ServiceProcess service(PELORIN_BINARY, env);
  EXPECT_TRUE(WaitUntil([&] { return SavedPastBoth(state.path()); }, kWait)) << service.Stderr();
  EXPECT_TRUE(service.WaitForStderr(
      "level=WARN msg=\"save metrics\" err=\"create metrics directory: ", kWait))
      << service.Stderr();
  EXPECT_TRUE(service.WaitForStderr("level=WARN msg=heartbeat", kWait)) << service.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
}

// A directory cannot become the metrics file: the start is refused, before
// any request, instead of a failed save at every pass.
TEST_F(OptInTest, AMetricsFileThatNamesADirectoryIsRefusedAtStart) {
  TempDir state, elsewhere;
  std::filesystem::create_directory(state.path() + "/subdir");
  const std::string dir_message = "PELORIN_METRICS_FILE must name a file, not a directory";
  struct Case {
    std::string name;
    std::string file;
    std::string err;
  } cases[] = {
      {"an absolute directory", elsewhere.path(), dir_message},
      {"a folder in the state directory", "subdir", dir_message},
      {"a path ending in a slash", elsewhere.path() + "/new/", dir_message},
      {"the cursor", "cursor.json", "PELORIN_METRICS_FILE must name a file other than the cursor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Env("http://127.0.0.1:9/hook", state.path());
    env["PELORIN_METRICS_FILE"] = c.file;
    ServiceProcess service(PELORIN_BINARY, env);
    EXPECT_EQ(service.Wait(kWait), 2);
    EXPECT_TRUE(std::regex_match(
        service.Stderr(), std::regex("time=\\S+ level=ERROR msg=config err=\"" + c.err + "\"\n")))
        << service.Stderr();
  }
  EXPECT_TRUE(host_.Heartbeats().empty());
  EXPECT_EQ(host_.page_request_count(), 0);
  // Nothing was made in either folder, temporary files included.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()), {}), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state.path()), {}), 1);
}

// The alerts of docs/operations.md, taken from the page, fire on the
// host's side and on the lag as the page says, and not before.
TEST_F(OptInTest, TheDocumentedFeedAndLagAlertsPassPromtoolsRuleTests) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/promtool"))
      << "promtool is missing: bash scripts/install-deps.sh installs it (package prometheus)";
  const std::optional<std::string> rules = testing_support::FencedBlock(
      ReadFileText(std::string(PELORIN_SOURCE_DIR) + "/docs/operations.md"),
      "### Alerts for the feed and the lag", "yaml");
  ASSERT_TRUE(rules.has_value()) << "docs/operations.md has no such yaml block";
  TempDir dir;
  ASSERT_TRUE(testing_support::WriteFileText(dir.path() + "/rules.yml", *rules));
  // The feed fails from minute 2 on; a detection waits from minute 5 on.
  ASSERT_TRUE(testing_support::WriteFileText(dir.path() + "/test.yml", R"(rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'pelorin_feed_failing_since_timestamp_seconds{camera="cam-7"}'
        values: '0 0 120+0x30'
      - series: 'pelorin_oldest_waiting_detection_timestamp_seconds{camera="cam-7"}'
        values: '0x5 300+0x30'
    alert_rule_test:
      - {eval_time: 11m, alertname: PelorinFeedUnreadable, exp_alerts: []}
      - eval_time: 13m
        alertname: PelorinFeedUnreadable
        exp_alerts:
          - exp_labels: {camera: cam-7}
            exp_annotations: {summary: "pelorin cam-7: the host's feed has not been read for 10 minutes"}
      - {eval_time: 14m, alertname: PelorinDeliveryLag, exp_alerts: []}
      - eval_time: 16m
        alertname: PelorinDeliveryLag
        exp_alerts:
          - exp_labels: {camera: cam-7}
            exp_annotations: {summary: "pelorin cam-7: a detection has waited over 10 minutes"}
)"));
  ServiceProcess promtool(
      "/bin/sh",
      ProcessOptions{.args = {"-c", "cd \"$1\" && promtool test rules test.yml", "sh", dir.path()},
                     .env = {{"PATH", "/usr/bin:/bin"}},
                     .capture_stdout = true});
  EXPECT_EQ(promtool.Wait(kWait), 0) << promtool.Stdout() << promtool.Stderr();
}

// An idle service leaves its metrics file alone: a beat is no change.
TEST_F(OptInTest, AnIdleServiceWritesItsMetricsFileOnce) {
  RawServer webhook(
      [](RawServer::Connection& conn) { conn.Send("HTTP/1.1 204 No Content\r\n\r\n"); });
  TempDir state;
  auto env = Env(webhook.url() + "/hook", state.path());
  env["PELORIN_METRICS_FILE"] = "pelorin.prom";
  ServiceProcess service(PELORIN_BINARY, env);
  const std::string file = state.path() + "/pelorin.prom";
  ASSERT_TRUE(WaitUntil(
      [&] { return Sample(ReadFileText(file), "pelorin_deliveries_accepted_total") == "2"; },
      kWait))
      << service.Stderr();
  // Both detections are in; from here every pass and beat is idle. The file
  // taken away now stays away: none of them writes it again.
  ASSERT_TRUE(std::filesystem::remove(file));
  const std::size_t beats = host_.Heartbeats().size();
  ASSERT_TRUE(WaitUntil([&] { return host_.Heartbeats().size() >= beats + 2; }, kWait));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(service.Stderr(), "");  // before the stop, which may cut a pass off
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
}

// A feed the host refuses (a wrong token here) shows in the file: the
// failures counted and since when they last, while delivery counts stay 0.
TEST_F(OptInTest, AFeedThatCannotBeReadShowsInTheMetricsFile) {
  RawServer webhook(
      [](RawServer::Connection& conn) { conn.Send("HTTP/1.1 204 No Content\r\n\r\n"); });
  TempDir state;
  auto env = Env(webhook.url() + "/hook", state.path());
  env["TESK_API_TOKEN"] = "not the host's";
  env["PELORIN_METRICS_FILE"] = "pelorin.prom";
  ServiceProcess service(PELORIN_BINARY, env);
  std::string text;
  EXPECT_TRUE(WaitUntil(
      [&] {
        text = ReadFileText(state.path() + "/pelorin.prom");
        const std::string failures = Sample(text, "pelorin_feed_read_failures_total");
        return failures != "" && failures != "0" && failures != "1";
      },
      kWait))
      << text << service.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
  EXPECT_NE(Sample(text, "pelorin_feed_failing_since_timestamp_seconds"), "0") << text;
  EXPECT_EQ(Sample(text, "pelorin_deliveries_accepted_total"), "0");
  EXPECT_EQ(Sample(text, "pelorin_oldest_waiting_detection_timestamp_seconds"), "0");
  EXPECT_EQ(Sample(text, "pelorin_last_delivered_detection_timestamp_seconds"), "0");
}

TEST_F(OptInTest, HeartbeatFailuresAreCounted) {
  host_.SetHeartbeatStatus(503);
  RawServer webhook(
      [](RawServer::Connection& conn) { conn.Send("HTTP/1.1 204 No Content\r\n\r\n"); });
  TempDir state;
  auto env = Env(webhook.url() + "/hook", state.path());
  env["PELORIN_METRICS_FILE"] = "pelorin.prom";
  ServiceProcess service(PELORIN_BINARY, env);
  std::string text;
  EXPECT_TRUE(WaitUntil(
      [&] {
        text = ReadFileText(state.path() + "/pelorin.prom");
        const std::string failures = Sample(text, "pelorin_heartbeat_failures_total");
        return failures != "" && failures != "0";
      },
      kWait))
      << text << service.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
}

// An HTTPS receiver that demands a client certificate signed by its CA.
TEST_F(OptInTest, TheClientCertificateIsAcceptedByItsCaAndRefusedByAnother) {
  TempDir pki, other_pki;
  auto ca = testing_support::MakeTlsTestCa(pki.path());
  ASSERT_TRUE(ca.has_value()) << ca.error().message();
  auto other = testing_support::MakeTlsTestCa(other_pki.path());
  ASSERT_TRUE(other.has_value()) << other.error().message();
  ServiceProcess receiver("/usr/bin/python3",
                          ProcessOptions{.args = {std::string(PELORIN_SOURCE_DIR) +
                                                  "/testing/tls_client_cert_receiver.py"},
                                         .env = {{"SERVER_CERT", ca->server.cert_file},
                                                 {"SERVER_KEY", ca->server.key_file},
                                                 {"CLIENT_CA", ca->ca_file}},
                                         .capture_stdout = true});
  const std::optional<int> port = ReceiverPort(receiver);
  ASSERT_TRUE(port.has_value()) << receiver.Stderr();
  const std::string url = "https://127.0.0.1:" + std::to_string(*port) + "/hook";

  struct Case {
    std::string name;
    std::string cert;  // WEBHOOK_CLIENT_CERT; empty: none
    bool accepted;
  } cases[] = {
      {"signed by the receiver's CA", ca->client_pem, true},
      {"signed by another CA", other->client_pem, false},
      {"no certificate", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    auto env = Env(url, state.path());
    env["SSL_CERT_FILE"] = ca->ca_file;
    if (!c.cert.empty()) env["WEBHOOK_CLIENT_CERT"] = c.cert;
    const std::string before = receiver.Stdout();
    ServiceProcess service(PELORIN_BINARY, env);
    if (c.accepted) {
      EXPECT_TRUE(WaitUntil([&] { return SavedPastBoth(state.path()); }, kWait))
          << service.Stderr() << receiver.Stderr();
      const std::string want =
          "accepted pelorin test client POST /hook\naccepted pelorin test client POST /hook\n";
      EXPECT_TRUE(WaitUntil([&] { return receiver.Stdout().substr(before.size()) == want; }, kWait))
          << receiver.Stdout();
      EXPECT_EQ(service.Stderr(), "");
    } else {
      EXPECT_TRUE(service.WaitForStderr("level=WARN msg=poll err=\"post webhook: ", kWait))
          << service.Stderr();
      EXPECT_EQ(receiver.Stdout(), before);
      EXPECT_FALSE(std::filesystem::exists(state.path() + "/cursor.json"));
    }
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0);
  }
  receiver.Signal(SIGTERM);
  receiver.Wait(kWait);
}

TEST_F(OptInTest, AClientCertificateFileThatWillNotServeIsRefusedAtStart) {
  TempDir pki;
  auto ca = testing_support::MakeTlsTestCa(pki.path());
  ASSERT_TRUE(ca.has_value()) << ca.error().message();
  const std::string prefix =
      "WEBHOOK_CLIENT_CERT must name a PEM file with a certificate and its private key: ";
  struct Case {
    std::string name;
    std::string file;
    std::string cause;
  } cases[] = {
      {"missing", pki.path() + "/missing.pem", "read: "},
      {"a certificate without its key", ca->server.cert_file,
       "no unencrypted private key in PEM form"},
      {"a key without its certificate", ca->server.key_file, "no certificate in PEM form"},
  };
  // A certificate with another's key.
  const std::string mixed = pki.path() + "/mixed.pem";
  ASSERT_TRUE(testing_support::WriteFileText(
      mixed, ReadFileText(ca->server.cert_file) +
                 ReadFileText(ca->client_pem)
                     .substr(ReadFileText(ca->client_pem).find("-----BEGIN PRIVATE KEY"))));
  TempDir state;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Env("http://127.0.0.1:9/hook", state.path());
    env["WEBHOOK_CLIENT_CERT"] = c.file;
    ServiceProcess service(PELORIN_BINARY, env);
    EXPECT_EQ(service.Wait(kWait), 2);
    const std::string err = service.Stderr();
    EXPECT_NE(err.find("level=ERROR msg=config err=\"" + prefix + c.cause), std::string::npos)
        << err;
  }
  auto env = Env("http://127.0.0.1:9/hook", state.path());
  env["WEBHOOK_CLIENT_CERT"] = mixed;
  ServiceProcess service(PELORIN_BINARY, env);
  EXPECT_EQ(service.Wait(kWait), 2);
  EXPECT_NE(service.Stderr().find("the private key does not belong to the certificate"),
            std::string::npos)
      << service.Stderr();
  EXPECT_TRUE(host_.Heartbeats().empty());
}

// Found at start, not at the first refused delivery: a client certificate
// past or near its end is one WARN record, and the service runs on.
TEST_F(OptInTest, AClientCertificateNearItsEndIsWarnedOfAtStart) {
  RawServer webhook(
      [](RawServer::Connection& conn) { conn.Send("HTTP/1.1 204 No Content\r\n\r\n"); });
  struct Case {
    std::string name;
    std::chrono::seconds ends_in;
    std::string err;  // a pattern; empty: no record
  } cases[] = {
      {"expired yesterday", -std::chrono::days(1),
       "WEBHOOK_CLIENT_CERT's certificate expired at \\S+Z; receivers that check it refuse it"},
      {"ends in five days", std::chrono::days(5),
       "WEBHOOK_CLIENT_CERT's certificate expires at \\S+Z, in 5 days; renew it before then"},
      {"ends in a month", std::chrono::days(30), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir pki, state;
    auto ca = testing_support::MakeTlsTestCa(pki.path(), "IP:127.0.0.1", c.ends_in);
    ASSERT_TRUE(ca.has_value()) << ca.error().message();
    auto env = Env(webhook.url() + "/hook", state.path());
    env["WEBHOOK_CLIENT_CERT"] = ca->client_pem;
    ServiceProcess service(PELORIN_BINARY, env);
    EXPECT_TRUE(WaitUntil([&] { return SavedPastBoth(state.path()); }, kWait)) << service.Stderr();
    const std::string log = service.Stderr();  // before the stop, which may cut a pass off
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0);
    const std::string want =
        c.err.empty() ? "" : "time=\\S+ level=WARN msg=config err=\"" + c.err + "\"\n";
    EXPECT_TRUE(std::regex_match(log, std::regex(want))) << log;
  }
}

}  // namespace
}  // namespace pelorin_test
