// The README's recipe for receiving with Debian's `webhook` tool
// (examples/webhook), run as written against the service: accepted
// deliveries reach the command with their delivery id and label, and every
// refusal is answered outside 200-299, so the service posts the detection
// again instead of taking it as delivered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/internal/base/http_client.h"
#include "plugins/internal/testing/fake_host.h"
#include "plugins/internal/testing/file_text.h"
#include "plugins/internal/testing/gtest_support.h"
#include "plugins/internal/testing/listening_port.h"
#include "plugins/internal/testing/receiver_hmac.h"
#include "plugins/internal/testing/service_process.h"
#include "plugins/internal/testing/temp_dir.h"
#include "plugins/internal/testing/wait_until.h"

namespace pelorin_test {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeHost;
using testing_support::ProcessOptions;
using testing_support::ReadFileText;
using testing_support::ServiceProcess;
using testing_support::WaitUntil;
using testing_support::WriteFileText;

constexpr auto kWait = 60s;  // generous: never a speed test
constexpr char kWebhookTool[] = "/usr/bin/webhook";  // Debian's package "webhook"
const std::string kSecret = "rec\"ipe\\ s3cret";     // JSON-special characters on purpose
const std::string kRecipe = std::string(PELORIN_SOURCE_DIR) + "/examples/webhook/";

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `text` with the one occurrence of `from` replaced; fails the test when
// `from` is not there.
std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The recipe's files, with its two install paths moved into a temporary
// folder, served by the webhook tool on a loopback port.
class WebhookRecipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(host_.Start());
    ASSERT_TRUE(std::filesystem::exists(kWebhookTool))
        << kWebhookTool << " is missing: bash scripts/install-deps.sh installs it";
    const std::string hooks_text = ReadFileText(kRecipe + "hooks.json");
    const std::string command_text = ReadFileText(kRecipe + "store-delivery");
    // The README shows the files that are tested here, byte for byte.
    const std::string readme = ReadFileText(std::string(PELORIN_SOURCE_DIR) + "/README.md");
    ASSERT_NE(readme.find(hooks_text), std::string::npos) << "README.md lacks hooks.json";
    ASSERT_NE(readme.find(command_text), std::string::npos) << "README.md lacks store-delivery";

    std::filesystem::create_directory(dir_.path() + "/data");
    const std::string command = dir_.path() + "/store-delivery";
    ASSERT_TRUE(WriteFileText(command, command_text));
    ASSERT_EQ(chmod(command.c_str(), 0755), 0);
    std::string hooks =
        ReplaceOnce(hooks_text, "/usr/local/lib/pelorin-hook/store-delivery", command);
    hooks = ReplaceOnce(hooks, "/var/lib/pelorin-hook", dir_.path() + "/data");
    ASSERT_TRUE(WriteFileText(dir_.path() + "/hooks.json", hooks));

    tool_ = std::make_unique<ServiceProcess>(
        kWebhookTool,
        ProcessOptions{.args = {"-hooks", dir_.path() + "/hooks.json", "-template", "-ip",
                                "127.0.0.1", "-port", "0", "-verbose"},
                       .env = {{"PATH", "/usr/bin:/bin"}, {"PELORIN_WEBHOOK_SECRET", kSecret}}});
    std::optional<int> port;
    ASSERT_TRUE(WaitUntil([&] {
      port = testing_support::ListeningPort(tool_->pid());
      return port.has_value();
    }))
        << tool_->Stderr();
    url_ = "http://127.0.0.1:" + std::to_string(*port) + "/hooks/pelorin";
  }

  void TearDown() override {
    if (tool_) {
      tool_->Signal(SIGTERM);
      tool_->Wait(kWait);
    }
  }

  std::map<std::string, std::string> ServiceEnv(const std::string& secret) const {
    return {{"TESK_BASE_URL", host_.url()},   {"TESK_API_TOKEN", "host-token"},
            {"WEBHOOK_URL", url_},            {"WEBHOOK_SECRET", secret},
            {"CAMERA_ID", "cam-7"},           {"TESK_PLUGIN_STATE_DIR", state_.path()},
            {"POLL_SECONDS", "1"}};
  }

  std::string Stored() const { return ReadFileText(dir_.path() + "/data/deliveries.log"); }

  // Posts `body` directly, with the plugin header unless `plugin` is empty
  // and the signature header unless `signature` is empty.
  int Post(const std::string& body, const std::string& plugin, const std::string& signature) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = body;
    req.bypass_proxy = true;
    req.headers.Set("Content-Type", "application/json");
    if (!plugin.empty()) req.headers.Set("X-Tesk-Plugin", plugin);
    if (!signature.empty()) req.headers.Set("X-Tesk-Signature", signature);
    auto res = client_.Do(req);
    EXPECT_TRUE(res.has_value()) << res.error().message();
    return res ? res->status : 0;
  }

  testing_support::TempDir dir_;
  testing_support::TempDir state_;
  FakeHost host_{"cam-7", "host-token"};
  std::unique_ptr<ServiceProcess> tool_;
  std::string url_;
  base::HttpClient client_{std::chrono::seconds(30)};
};

TEST_F(WebhookRecipeTest, EveryDeliveryReachesTheCommandWithItsIdAndLabel) {
  const std::int64_t t = NowMs() - 5000;
  ASSERT_TRUE(host_.Add({.id = 1, .time_ms = t, .label = "person"}));
  ASSERT_TRUE(host_.Add({.id = 2, .time_ms = t + 1, .label = "car"}));
  // Handed over as one argument, never read by a shell.
  ASSERT_TRUE(host_.Add({.id = 3, .time_ms = t + 2, .label = "dog; touch pwned $(id)"}));
  ServiceProcess service(PELORIN_BINARY, ServiceEnv(kSecret));

  const std::string want =
      "cam-7:detection:1 person\n"
      "cam-7:detection:2 car\n"
      "cam-7:detection:3 dog; touch pwned $(id)\n";
  EXPECT_TRUE(WaitUntil([&] { return Stored() == want; })) << Stored() << tool_->Stderr();
  // The command stores before the tool answers; the pass is over once the
  // cursor is saved past the last answer.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFileText(state_.path() + "/cursor.json").find(R"("after_id":"3")") != std::string::npos;
  }));
  // Every delivery was answered 2xx the first time. (Checked before the
  // stop, which logs the pass it may cut off.)
  EXPECT_EQ(service.Stderr(), "");
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/pwned"));
}

TEST_F(WebhookRecipeTest, RefusalsAreAnsweredOutside2xx) {
  const std::string body = R"({"delivery_id":"cam-7:detection:9","detection":{"label":"car"}})";
  const std::string good = "sha256=" + testing_support::ReceiverHmacHex(kSecret, body);
  const std::string plugin = "com.korrimandel.pelorin";
  struct Case {
    std::string name, plugin, signature;
    int want;
  } cases[] = {
      {"signed by another secret", plugin,
       "sha256=" + testing_support::ReceiverHmacHex("other", body), 401},
      {"signature of another body", plugin,
       "sha256=" + testing_support::ReceiverHmacHex(kSecret, body + " "), 401},
      {"no signature", plugin, "", 401},
      {"signature without its scheme's digits", plugin, "sha256=", 401},
      {"another plugin", "com.example.other", good, 401},
      {"no plugin header", "", good, 401},
      {"as the service sends it", plugin, good, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(body, c.plugin, c.signature), c.want);
  }
  EXPECT_EQ(Stored(), "cam-7:detection:9 car\n");  // only the accepted one

  // A command that fails (here: it cannot write its store) is answered 500.
  std::filesystem::remove(dir_.path() + "/data/deliveries.log");
  std::filesystem::create_directory(dir_.path() + "/data/deliveries.log");
  EXPECT_EQ(Post(body, plugin, good), 500);
  std::filesystem::remove(dir_.path() + "/data/deliveries.log");

  // A service with the wrong secret sees the refusal and keeps the detection.
  ASSERT_TRUE(host_.Add({.id = 1, .time_ms = NowMs() - 1000}));
  ServiceProcess service(PELORIN_BINARY, ServiceEnv("not the receiver's secret"));
  EXPECT_TRUE(service.WaitForStderr("level=WARN msg=poll err=\"post webhook: HTTP 401\"\n", kWait))
      << service.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/deliveries.log"));
  EXPECT_EQ(ReadFileText(state_.path() + "/cursor.json"), "");  // never moved past it
}

}  // namespace
}  // namespace pelorin_test
