// The running service's confinement as an operator sees it in /proc, the
// variable that turns it off, and a state directory that the first save
// makes while the service runs confined.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "testing/fake_host.h"
#include "testing/fake_webhook.h"
#include "testing/file_text.h"
#include "testing/gtest_support.h"
#include "testing/service_env.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "testing/wall_clock.h"

namespace pelorin_test {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeHost;
using testing_support::FakeWebhook;
using testing_support::NowMs;
using testing_support::ServiceProcess;
using testing_support::WaitUntil;

constexpr auto kWait = 60s;  // generous: never a speed test

// The value of `field` ("NoNewPrivs") in a /proc status file; empty when
// it is not there.
std::string StatusField(const std::string& status_file, const std::string& field) {
  const std::string text = testing_support::ReadFileText(status_file);
  const std::size_t at = text.find("\n" + field + ":\t");
  if (at == std::string::npos) return {};
  const std::size_t start = at + field.size() + 3;
  return text.substr(start, text.find('\n', start) - start);
}

// "NoNewPrivs Seccomp" of every thread of `pid`, and of the process itself.
std::map<std::string, std::string> ThreadConfinement(pid_t pid) {
  std::map<std::string, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid);
  auto both = [](const std::string& file) {
    return StatusField(file, "NoNewPrivs") + " " + StatusField(file, "Seccomp");
  };
  out["process"] = both(dir + "/status");
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    out["thread " + task.path().filename().string()] = both(task.path().string() + "/status");
  }
  return out;
}

class ConfinementEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(host_.Start());
    ASSERT_OK(webhook_.Start());
  }
  std::map<std::string, std::string> Env(const std::string& state_dir) const {
    return testing_support::ServiceEnvironment(
        {.host_url = host_.url(), .webhook_url = webhook_.url(), .state_dir = state_dir});
  }

  FakeHost host_{"cam-7", "tok"};
  FakeWebhook webhook_;
  testing_support::TempDir state_;
};

TEST_F(ConfinementEndToEnd, RunningServiceShowsItsConfinementUnlessTurnedOff) {
  struct Case {
    const char* name;
    const char* hatch;     // PELORIN_NO_CONFINEMENT; nullptr: unset
    const char* expected;  // "NoNewPrivs Seccomp" of the process and every thread
    const char* log;       // what the service writes before its stop
  };
  const Case cases[] = {
      {"default", nullptr, "1 2", ""},
      {"hatch false", "0", "1 2", ""},
      {"hatch empty", "", "1 2", ""},
      {"hatch open", "1", "0 0", ""},
      {"hatch open, spelt out", " true ", "0 0", ""},
      {"hatch misspelt stays confined", "yes", "1 2",
       "level=WARN msg=confine err=\"PELORIN_NO_CONFINEMENT must be true or false\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Env(state_.path());
    if (c.hatch != nullptr) env["PELORIN_NO_CONFINEMENT"] = c.hatch;
    const long beats = host_.heartbeat_count();
    ServiceProcess service(PELORIN_BINARY, env);
    // Both threads run once the first heartbeat has gone out.
    ASSERT_TRUE(WaitUntil([&] { return host_.heartbeat_count() > beats; }, kWait));
    const std::map<std::string, std::string> seen = ThreadConfinement(service.pid());
    EXPECT_GE(seen.size(), 4u);  // the process, the main, signal and heartbeat threads
    for (const auto& [who, value] : seen) EXPECT_EQ(value, c.expected) << who;
    // Checked before the stop, which logs the pass it may cut off.
    if (*c.log == '\0') {
      EXPECT_EQ(service.Stderr(), "");
    } else {
      EXPECT_TRUE(service.WaitForStderr(c.log, kWait)) << service.Stderr();
    }
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0);
  }
}

// The state directory and its parents do not exist: the first save makes
// them, and the saves after it (now narrowed to the directory) go on.
TEST_F(ConfinementEndToEnd, FirstSaveMakesTheStateDirectoryAndLaterSavesFollow) {
  const std::string state = state_.path() + "/plugins/cam-7";
  ASSERT_TRUE(host_.Add({.id = 1, .time_ms = NowMs() - 2000}));
  ServiceProcess service(PELORIN_BINARY, Env(state));
  ASSERT_TRUE(webhook_.WaitForDeliveries(1, kWait)) << service.Stderr();
  const std::string cursor = state + "/cursor.json";
  ASSERT_TRUE(WaitUntil(
      [&] {
        return testing_support::ReadFileText(cursor).find("\"after_id\":\"1\"") !=
               std::string::npos;
      },
      kWait))
      << testing_support::ReadFileText(cursor);
  ASSERT_TRUE(host_.Add({.id = 2, .time_ms = NowMs() - 1000}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return testing_support::ReadFileText(cursor).find("\"after_id\":\"2\"") !=
               std::string::npos;
      },
      kWait))
      << testing_support::ReadFileText(cursor) << service.Stderr();
  EXPECT_EQ(service.Stderr(), "");  // before the stop, which may cut a pass off
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);
}

}  // namespace
}  // namespace pelorin_test
