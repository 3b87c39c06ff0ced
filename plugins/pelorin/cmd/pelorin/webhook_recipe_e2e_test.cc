// The recipe for receiving with Debian's `webhook` tool (examples/webhook,
// its text in README.md beside the files), run as written against the
// service: its setup steps make a secret and hand the same one to the tool
// and to the service, install the files where the hook looks for them and
// leave the site's own /etc/webhook.conf alone; both ways of starting the
// tool give it the same arguments (loopback only, its log on), and the undo
// steps remove what the setup made; accepted deliveries reach the command
// with their delivery id and label, once each however often they come; and
// every refusal is answered outside 200-299, so the service posts the
// detection again instead of taking it as delivered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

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
using testing_support::ServiceProcess;
using testing_support::WaitUntil;
using testing_support::WriteFileText;

constexpr auto kWait = 60s;                          // generous: never a speed test
constexpr char kWebhookTool[] = "/usr/bin/webhook";  // Debian's package "webhook"
const std::string kSecret = "rec\"ipe\\ s3cret";     // JSON-special characters on purpose
const std::string kRecipe = std::string(PELORIN_SOURCE_DIR) + "/examples/webhook/";
constexpr char kSetupHeading[] = "### 1. Files, user and secret";
constexpr char kSystemdHeading[] = "### 2. Starting it with systemd";
constexpr char kNoSystemdHeading[] = "### 2. Starting it without systemd";
constexpr char kUndoHeading[] = "## Undoing it";
constexpr char kCommandDir[] = "/usr/local/lib/pelorin-hook";
constexpr char kHooksPath[] = "/usr/local/lib/pelorin-hook/store-delivery";
constexpr char kDataPath[] = "/var/lib/pelorin-hook";
constexpr char kConfigDir[] = "/etc/pelorin-hook";
constexpr char kHooksFile[] = "/etc/pelorin-hook/hooks.json";
constexpr char kEnvFile[] = "/etc/pelorin-hook/secret.env";
constexpr char kUnitFile[] = "/etc/systemd/system/pelorin-hook.service";

using testing_support::NowMs;

// `text` with the one occurrence of `from` replaced; fails the test when
// `from` is not there.
std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line of `lines` that starts with `prefix`; empty when none does.
std::string LineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) return line;
  }
  return "";
}

// The words of `line` split at spaces.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The words of `words` from the first that equals `first` to the end.
std::vector<std::string> WordsFrom(const std::vector<std::string>& words,
                                   const std::string& first) {
  for (auto it = words.begin(); it != words.end(); ++it) {
    if (*it == first) return {it, words.end()};
  }
  return {};
}

// The value that follows option `name` in `args`; empty when there is none.
std::string OptionValue(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

// The shell block with its continued lines ("\" at the end) joined.
std::string JoinContinuedLines(std::string block) {
  for (std::size_t at; (at = block.find("\\\n")) != std::string::npos;) block.replace(at, 2, " ");
  return block;
}

// The recipe's files, with their install paths moved into a temporary
// folder, served by the webhook tool on a loopback port with the arguments
// of the unit's ExecStart line.
class WebhookRecipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(host_.Start());
    ASSERT_TRUE(std::filesystem::exists(kWebhookTool))
        << kWebhookTool << " is missing: bash scripts/install-deps.sh installs it";
    const std::string hooks_text = ReadFileText(kRecipe + "hooks.json");
    const std::string command_text = ReadFileText(kRecipe + "store-delivery");
    // The recipe's text shows the files that are tested here, byte for byte.
    const std::string text = ReadFileText(kRecipe + "README.md");
    ASSERT_NE(text.find(hooks_text), std::string::npos) << "the recipe lacks hooks.json";
    ASSERT_NE(text.find(command_text), std::string::npos) << "the recipe lacks store-delivery";
    for (auto [block, heading, index] :
         {std::tuple{&steps_, kSetupHeading, 0}, std::tuple{&unit_steps_, kSystemdHeading, 0},
          std::tuple{&plain_steps_, kNoSystemdHeading, 0},
          std::tuple{&undo_unit_steps_, kUndoHeading, 0},
          std::tuple{&undo_steps_, kUndoHeading, 1}}) {
      const std::optional<std::string> found =
          testing_support::FencedBlock(text, heading, "sh", index);
      ASSERT_TRUE(found.has_value())
          << "the recipe lacks shell block " << index << " of " << heading;
      *block = *found;
    }
    ASSERT_NO_FATAL_FAILURE(CheckStepsInstallWhereTheHookLooks(hooks_text));
    ASSERT_NO_FATAL_FAILURE(CheckBothStartsRunTheSameTool());
    ASSERT_NO_FATAL_FAILURE(CheckUndoRemovesWhatTheStepsMake());

    std::filesystem::create_directory(dir_.path() + "/data");
    const std::string command = dir_.path() + "/store-delivery";
    ASSERT_TRUE(WriteFileText(command, command_text));
    ASSERT_EQ(chmod(command.c_str(), 0755), 0);
    std::string hooks = ReplaceOnce(hooks_text, kHooksPath, command);
    hooks = ReplaceOnce(hooks, kDataPath, dir_.path() + "/data");
    ASSERT_TRUE(WriteFileText(dir_.path() + "/hooks.json", hooks));
  }

  // The steps install the command (executable) and make the working folder
  // where hooks.json names them, and give the tool that file and the
  // secret's environment file; none of them touches the site's own
  // configuration of the tool or upgrades an installed package.
  void CheckStepsInstallWhereTheHookLooks(const std::string& hooks_text) {
    ASSERT_NE(hooks_text.find(std::string(R"("execute-command": ")") + kHooksPath + "\""),
              std::string::npos);
    ASSERT_NE(hooks_text.find(std::string(R"("command-working-directory": ")") + kDataPath + "\""),
              std::string::npos);
    const std::vector<std::string> lines = Lines(steps_);
    EXPECT_EQ(LineStartingWith(lines, "apt-get "),
              "apt-get install --no-upgrade webhook openssl adduser");
    EXPECT_EQ(LineStartingWith(lines, "examples="),
              "examples=/usr/share/doc/pelorin/examples/webhook");
    EXPECT_EQ(LineStartingWith(lines, "install -D -m 0755 "),
              std::string(R"(install -D -m 0755 "$examples/store-delivery" )") + kHooksPath);
    EXPECT_EQ(LineStartingWith(lines, "install -d "),
              std::string("install -d -o pelorin-hook -g pelorin-hook -m 0750 ") + kDataPath);
    EXPECT_EQ(LineStartingWith(lines, "install -D -m 0644 "),
              std::string(R"(install -D -m 0644 "$examples/hooks.json" )") + kHooksFile);
    const std::vector<std::string> unit = Lines(unit_steps_);
    EXPECT_EQ(LineStartingWith(unit, "cat >"), std::string("cat >") + kUnitFile + " <<'EOF'");
    EXPECT_EQ(LineStartingWith(unit, "EnvironmentFile="),
              std::string("EnvironmentFile=") + kEnvFile);
    EXPECT_EQ(LineStartingWith(unit, "User="), "User=pelorin-hook");
    for (const std::string* block : {&steps_, &unit_steps_, &plain_steps_}) {
      EXPECT_EQ(block->find("/etc/webhook.conf"), std::string::npos) << *block;
      EXPECT_EQ(block->find("webhook.service"), std::string::npos) << *block;
      EXPECT_EQ(block->find("sudo"), std::string::npos) << "the steps run as root, without sudo";
    }
  }

  // The unit's ExecStart and the start without systemd run the tool with the
  // same arguments: on loopback, with its log on, with the recipe's hooks;
  // the one without systemd as the recipe's user, its secret read from the
  // same file.
  void CheckBothStartsRunTheSameTool() {
    const std::vector<std::string> args = ToolArguments();
    EXPECT_EQ(OptionValue(args, "-ip"), "127.0.0.1");
    EXPECT_EQ(OptionValue(args, "-hooks"), kHooksFile);
    EXPECT_NE(std::find(args.begin(), args.end(), "-verbose"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "-template"), args.end());

    const std::string plain = JoinContinuedLines(plain_steps_);
    EXPECT_NE(plain.find(std::string(". ") + kEnvFile + ";"), std::string::npos) << plain;
    EXPECT_NE(plain.find("--reuid=pelorin-hook --regid=pelorin-hook"), std::string::npos) << plain;
    std::vector<std::string> plain_args = WordsFrom(Words(plain), kWebhookTool);
    ASSERT_FALSE(plain_args.empty()) << plain;
    ASSERT_TRUE(plain_args.back().ends_with(")")) << plain;
    plain_args.back().pop_back();
    plain_args.erase(plain_args.begin());
    EXPECT_EQ(plain_args, args);
  }

  // The undo steps remove every file and folder the steps make, and the user
  // (deluser takes its group of the same name with it).
  void CheckUndoRemovesWhatTheStepsMake() {
    const std::string undo = undo_unit_steps_ + undo_steps_;
    for (const std::string& made :
         {std::string("rm ") + kUnitFile, std::string("systemctl disable --now pelorin-hook"),
          std::string(kConfigDir) + " ", std::string(kCommandDir) + "\n", std::string(kDataPath),
          std::string("deluser --system pelorin-hook")}) {
      EXPECT_NE(undo.find(made), std::string::npos) << made << " not in:\n" << undo;
    }
  }

  // The tool's arguments as the unit's ExecStart line gives them.
  std::vector<std::string> ToolArguments() const {
    const std::vector<std::string> exec =
        Words(LineStartingWith(Lines(unit_steps_), "ExecStart=/"));
    if (exec.empty() || exec.front() != std::string("ExecStart=") + kWebhookTool) {
      ADD_FAILURE() << "ExecStart does not start " << kWebhookTool << ":\n" << unit_steps_;
      return {};
    }
    return {exec.begin() + 1, exec.end()};
  }

  // Runs the steps that make the secret, as written but for the environment
  // file, which goes into the temporary folder. Returns the tool's secret
  // from that file and sets `service_secret` from the printed line.
  std::string MakeSecretAsTheStepsDo(std::string& service_secret) {
    const std::vector<std::string> lines = Lines(steps_);
    std::string script;
    bool in = false;
    for (const std::string& line : lines) {
      if (line.starts_with("secret=")) in = true;
      if (in) script += line + "\n";
      if (in && line.starts_with("echo ")) break;
    }
    EXPECT_NE(script.find("$(openssl rand -hex 32)"), std::string::npos) << script;
    const std::string env_file = dir_.path() + "/webhook.env";
    script = ReplaceOnce(script, kEnvFile, env_file);
    ServiceProcess shell("/bin/bash", ProcessOptions{.args = {"-euo", "pipefail", "-c", script},
                                                     .env = {{"PATH", "/usr/bin:/bin"}},
                                                     .capture_stdout = true});
    EXPECT_EQ(shell.Wait(kWait), 0) << shell.Stderr();

    struct stat st{};
    EXPECT_EQ(stat(env_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the environment file is for root only";
    const std::string assignment = ReadFileText(env_file);
    const std::string name = "PELORIN_WEBHOOK_SECRET=";
    if (!assignment.starts_with(name) || !assignment.ends_with("\n")) {
      ADD_FAILURE() << "the environment file holds: " << assignment;
      return "";
    }
    const std::string tool_secret =
        assignment.substr(name.size(), assignment.size() - name.size() - 1);
    EXPECT_EQ(tool_secret.size(), 64u);
    EXPECT_EQ(tool_secret.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The line to give the service ends the output.
    const std::string out = shell.Stdout();
    const std::string line = "WEBHOOK_SECRET=";
    const std::size_t at = out.rfind(line);
    EXPECT_NE(at, std::string::npos) << out;
    service_secret = at == std::string::npos ? "" : out.substr(at + line.size());
    if (service_secret.ends_with("\n")) service_secret.pop_back();
    return tool_secret;
  }

  // Starts the tool with the arguments of the unit's ExecStart line, its
  // hooks file the temporary one, on a port the system picks.
  void StartTool(const std::string& secret) {
    std::vector<std::string> args = ToolArguments();
    ASSERT_FALSE(args.empty());
    bool hooks_given = false;
    bool port_given = false;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-hooks" && args[i + 1] == kHooksFile) {
        args[i + 1] = dir_.path() + "/hooks.json";
        hooks_given = true;
      }
      if (args[i] == "-port") {
        args[i + 1] = "0";
        port_given = true;
      }
    }
    ASSERT_TRUE(hooks_given) << "ExecStart does not name " << kHooksFile;
    ASSERT_TRUE(port_given) << "ExecStart names no port";
    tool_ = std::make_unique<ServiceProcess>(
        kWebhookTool,
        ProcessOptions{.args = args,
                       .env = {{"PATH", "/usr/bin:/bin"}, {"PELORIN_WEBHOOK_SECRET", secret}}});
    std::optional<int> port;
    ASSERT_TRUE(WaitUntil([&] {
      port = testing_support::ListeningPort(tool_->pid());
      return port.has_value();
    })) << tool_->Stderr();
    url_ = "http://127.0.0.1:" + std::to_string(*port) + "/hooks/pelorin";
  }

  void TearDown() override {
    if (tool_) {
      tool_->Signal(SIGTERM);
      tool_->Wait(kWait);
    }
  }

  std::map<std::string, std::string> ServiceEnv(const std::string& secret) const {
    return testing_support::ServiceEnvironment({.host_url = host_.url(),
                                                .token = "host-token",
                                                .webhook_url = url_,
                                                .secret = secret,
                                                .state_dir = state_.path()});
  }

  std::string Stored() const { return ReadFileText(dir_.path() + "/data/deliveries.log"); }

  // Posts `body` directly, with the plugin header unless `plugin` is empty
  // and the signature header unless `signature` is empty.
  int Post(const std::string& body, const std::string& plugin, const std::string& signature,
           const std::string& delivery_id = "") {
    base::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = body;
    req.bypass_proxy = true;
    req.headers.Set("Content-Type", "application/json");
    if (!plugin.empty()) req.headers.Set("X-Tesk-Plugin", plugin);
    if (!signature.empty()) req.headers.Set("X-Tesk-Signature", signature);
    if (!delivery_id.empty()) req.headers.Set("X-Tesk-Delivery-Id", delivery_id);
    auto res = client_.Do(req);
    EXPECT_TRUE(res.has_value()) << res.error().message();
    return res ? res->status : 0;
  }

  std::string steps_;            // files, user and secret
  std::string unit_steps_;       // starting the tool with systemd
  std::string plain_steps_;      // starting it without systemd
  std::string undo_unit_steps_;  // undoing the systemd unit
  std::string undo_steps_;       // undoing the rest
  testing_support::TempDir dir_;
  testing_support::TempDir state_;
  FakeHost host_{"cam-7", "host-token"};
  std::unique_ptr<ServiceProcess> tool_;
  std::string url_;
  base::HttpClient client_{std::chrono::seconds(30)};
};

TEST_F(WebhookRecipeTest, EveryDeliveryReachesTheCommandWithItsIdAndLabel) {
  // The secret as the steps make it, the tool's from the environment file,
  // the service's from the printed line.
  std::string service_secret;
  const std::string tool_secret = MakeSecretAsTheStepsDo(service_secret);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(service_secret, tool_secret);
  ASSERT_NO_FATAL_FAILURE(StartTool(tool_secret));
  const std::int64_t t = NowMs() - 5000;
  ASSERT_TRUE(host_.Add({.id = 1, .time_ms = t, .label = "person"}));
  ASSERT_TRUE(host_.Add({.id = 2, .time_ms = t + 1, .label = "car"}));
  // Handed over as one argument, never read by a shell.
  ASSERT_TRUE(host_.Add({.id = 3, .time_ms = t + 2, .label = "dog; touch pwned $(id)"}));
  ServiceProcess service(PELORIN_BINARY, ServiceEnv(service_secret));

  const std::string want =
      "cam-7:detection:1 person\n"
      "cam-7:detection:2 car\n"
      "cam-7:detection:3 dog; touch pwned $(id)\n";
  EXPECT_TRUE(WaitUntil([&] { return Stored() == want; })) << Stored() << tool_->Stderr();
  // The command stores before the tool answers; the pass is over once the
  // cursor is saved past the last answer.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFileText(state_.path() + "/cursor.json").find(R"("after_id":"3")") !=
           std::string::npos;
  }));
  // Every delivery was answered 2xx the first time. (Checked before the
  // stop, which logs the pass it may cut off.)
  EXPECT_EQ(service.Stderr(), "");
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/pwned"));
  // The tool's log names each delivery it handed over, never the secret.
  const std::string log = tool_->Stderr();
  EXPECT_NE(log.find(R"x("cam-7:detection:3" "dog; touch pwned $(id)")x"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(tool_secret), std::string::npos) << "the tool's log shows the secret";
}

TEST_F(WebhookRecipeTest, RefusalsAreAnsweredOutside2xxAndRepeatsAreStoredOnce) {
  ASSERT_NO_FATAL_FAILURE(StartTool(kSecret));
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

  // A repeat is answered 2xx and not stored again, whatever delivery id
  // header it carries: the command keys on the id from the signed body.
  for (const char* header : {"cam-7:detection:9", "cam-7:detection:10", ""}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(Post(body, plugin, good, header), 204);
  }
  EXPECT_EQ(Stored(), "cam-7:detection:9 car\n");

  // A command that fails (here: it cannot write its store) is answered 500.
  const std::string other = R"({"delivery_id":"cam-7:detection:10","detection":{"label":"dog"}})";
  std::filesystem::remove(dir_.path() + "/data/deliveries.log");
  std::filesystem::create_directory(dir_.path() + "/data/deliveries.log");
  EXPECT_EQ(Post(other, plugin, "sha256=" + testing_support::ReceiverHmacHex(kSecret, other)), 500);
  std::filesystem::remove(dir_.path() + "/data/deliveries.log");
  std::filesystem::remove(dir_.path() + "/data/delivered-ids");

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
