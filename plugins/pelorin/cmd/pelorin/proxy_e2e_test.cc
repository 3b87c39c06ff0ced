// The service behind a real forward proxy (Debian's tinyproxy on a loopback
// port): webhook deliveries go through it as http_proxy, HTTPS_PROXY and
// no_proxy say, while every request to the host, which is on a loopback
// address and carries the token, goes direct.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_host.h"
#include "testing/fake_webhook.h"
#include "testing/file_text.h"
#include "testing/gtest_support.h"
#include "testing/listening_port.h"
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
using testing_support::ProcessOptions;
using testing_support::ReadFileText;
using testing_support::ServiceProcess;
using testing_support::WaitUntil;

constexpr auto kWait = 60s;                          // generous: never a speed test
constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";  // Debian's package "tinyproxy-bin"
constexpr char kToken[] = "host-token-7f3e";

using testing_support::NowMs;

// The request lines the proxy logged ("POST http://... HTTP/1.1",
// "CONNECT host:port HTTP/1.1"), in order.
std::vector<std::string> ProxiedRequests(const std::string& log) {
  std::vector<std::string> requests;
  std::istringstream lines(log);
  constexpr std::string_view kMark = "): ";
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("Request (file descriptor ");
    if (at == std::string::npos) continue;
    const std::size_t start = line.find(kMark, at);
    if (start != std::string::npos) requests.push_back(line.substr(start + kMark.size()));
  }
  return requests;
}

// tinyproxy in the foreground with a configuration of its own, on a free
// loopback port; tried again on another port if that one was taken meanwhile.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& dir) : log_(dir + "/proxy.log") {
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
      const int port = testing_support::FreeLoopbackPort();
      const std::string conf = dir + "/tinyproxy.conf";
      if (!testing_support::WriteFileText(
              conf, "Port " + std::to_string(port) +
                        "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nLogLevel Connect\n"
                        "LogFile \"" +
                        log_ + "\"\n")) {
        return;
      }
      auto proxy = std::make_unique<ServiceProcess>(
          kTinyproxy,
          ProcessOptions{.args = {"-d", "-c", conf}, .env = {{"PATH", "/usr/bin:/bin"}}});
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (std::chrono::steady_clock::now() < deadline) {
        if (testing_support::ListeningPort(proxy->pid()) == port) {
          url_ = "http://127.0.0.1:" + std::to_string(port);
          process_ = std::move(proxy);
          break;
        }
        if (proxy->Wait(20ms)) break;  // it could not listen: another port
      }
    }
  }
  ~Tinyproxy() {
    if (process_) {
      process_->Signal(SIGTERM);
      process_->Wait(kWait);
    }
  }

  bool running() const { return process_ != nullptr; }
  std::string url() const { return url_; }
  std::string Log() const { return ReadFileText(log_); }

 private:
  std::string log_;
  std::string url_;
  std::unique_ptr<ServiceProcess> process_;
};

TEST(EndToEndProxy, WebhookFollowsTheProxyVariablesAndTheHostNeverUsesAProxy) {
  ASSERT_TRUE(std::filesystem::exists(kTinyproxy))
      << kTinyproxy << " is missing: bash scripts/install-deps.sh installs it";
  testing_support::TempDir certs;
  const auto made = testing_support::MakeTlsTestCa(certs.path());
  ASSERT_OK(made);
  const testing_support::TlsTestCa& ca = *made;

  struct Case {
    std::string name;
    bool https;                              // the webhook's scheme
    std::map<std::string, std::string> env;  // "PROXY" stands for the proxy's URL
    bool proxied;                            // deliveries go through the proxy
  } cases[] = {
      {"http_proxy", false, {{"http_proxy", "PROXY"}}, true},
      {"HTTPS_PROXY, a tunnel", true, {{"HTTPS_PROXY", "PROXY"}}, true},
      {"no_proxy names the webhook's host",
       false,
       {{"http_proxy", "PROXY"}, {"no_proxy", "example.test,127.0.0.1"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    Tinyproxy proxy(dir.path());
    ASSERT_TRUE(proxy.running()) << proxy.Log();
    FakeHost host("cam-7", kToken);
    FakeWebhook webhook(c.https ? std::optional(ca.server) : std::nullopt);
    ASSERT_OK(host.Start());
    ASSERT_OK(webhook.Start());
    const std::int64_t t = NowMs() - 5000;
    ASSERT_TRUE(host.Add({.id = 1, .time_ms = t}));
    ASSERT_TRUE(host.Add({.id = 2, .time_ms = t + 1}));
    std::map<std::string, std::string> env =
        testing_support::ServiceEnvironment({.host_url = host.url(),
                                             .token = kToken,
                                             .webhook_url = webhook.url(),
                                             .secret = "s3cret",
                                             .state_dir = dir.path() + "/state"});
    env["SSL_CERT_FILE"] = ca.ca_file;
    for (const auto& [name, value] : c.env) env[name] = value == "PROXY" ? proxy.url() : value;

    ServiceProcess service(PELORIN_BINARY, env);
    ASSERT_TRUE(webhook.WaitForDeliveries(2, kWait)) << service.Stderr() << proxy.Log();
    // The pass is over once the cursor is saved past both (the answers came
    // back through the proxy); a heartbeat has reached the host too.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return ReadFileText(dir.path() + "/state/cursor.json").find(R"("after_id":"2")") !=
                     std::string::npos &&
                 host.heartbeat_count() > 0;
        },
        kWait));
    // Nothing failed. (Checked before the stop, which logs the pass it may
    // cut off.)
    EXPECT_EQ(service.Stderr(), "");
    service.Signal(SIGTERM);
    ASSERT_EQ(service.Wait(kWait), 0);

    // tinyproxy names itself in the Via header of what it forwards.
    for (const auto& d : webhook.Deliveries()) {
      const auto via = d.headers.find("Via");
      const bool through =
          via != d.headers.end() && via->second.find("tinyproxy") != std::string::npos;
      EXPECT_EQ(through, c.proxied && !c.https)
          << d.body;  // a tunnel's content is not its to change
    }
    // Every request the proxy saw was a delivery: none went to the host,
    // so the token never reached it.
    const std::string log = proxy.Log();
    const std::string hook_authority = webhook.url().substr(
        webhook.url().find("//") + 2, webhook.url().rfind('/') - webhook.url().find("//") - 2);
    const std::string want =
        c.https ? "CONNECT " + hook_authority + " HTTP/1.1" : "POST " + webhook.url() + " HTTP/1.1";
    const std::vector<std::string> requests = ProxiedRequests(log);
    if (c.proxied) {
      EXPECT_FALSE(requests.empty()) << log;
    } else {
      EXPECT_TRUE(requests.empty()) << log;
    }
    for (const std::string& r : requests) EXPECT_EQ(r, want);
    EXPECT_EQ(log.find(kToken), std::string::npos);
    const std::string host_authority = host.url().substr(host.url().find("//") + 2);
    EXPECT_EQ(log.find(host_authority), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace pelorin_test
