// The running service's confinement as an operator sees it in /proc, the
// variable that turns it off, a state directory that the first save makes
// while the service runs confined, and a thread out of the narrowing's
// reach, which stops the service rather than leave it less confined.
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// True when a thread of `pid` blocks the real-time signal that the
// narrowing sends.
bool AThreadBlocksTheNarrowingSignal(pid_t pid) {
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    const std::string mask = StatusField(task.path().string() + "/status", "SigBlk");
    if (!mask.empty() && (std::stoull(mask, nullptr, 16) >> (SIGRTMIN - 1) & 1) != 0) return true;
  }
  return false;
}

// False where the machine offers the service no system call filter: a
// kernel built without seccomp, or QEMU's user mode (the arm64 build's
// tests on another machine), which refuses a guest's filter and answers
// PR_GET_SECCOMP with EINVAL. The service then goes on without the filter
// and says nothing, as confinement.md promises.
bool MachineOffersSyscallFilter() { return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0; }

// False on a kernel without Landlock, and under QEMU's user mode, which
// does not know its calls (ENOSYS).
bool MachineOffersLandlock() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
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
    if (MachineOffersSyscallFilter() || std::string(c.expected) == "0 0") {
      for (const auto& [who, value] : seen) EXPECT_EQ(value, c.expected) << who;
    } else {
      // Under QEMU: no_new_privs all the same, no filter, no word about it.
      // QEMU's own thread, started before the service's code ran, has
      // neither.
      int emulators_threads = 0;
      for (const auto& [who, value] : seen) {
        if (value == "0 0" && who != "process") {
          ++emulators_threads;
        } else {
          EXPECT_EQ(value, "1 0") << who;
        }
      }
      EXPECT_LE(emulators_threads, 1);
    }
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

// Code loaded into the service (LD_PRELOAD here) whose thread blocks every
// signal cannot be narrowed by Landlock, which reaches each thread through a
// signal: the service then stops with ERROR "confine" and status 2 rather
// than run with threads of different rights, at start-up or at the first
// save, unless the operator turned confinement off.
TEST_F(ConfinementEndToEnd, AThreadOutOfReachStopsTheServiceUnlessTurnedOff) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own thread blocks every signal, and is left alone";
#endif
  if (!MachineOffersLandlock()) GTEST_SKIP() << "no Landlock here: nothing narrows the threads";
  const std::string refusal_start = "level=ERROR msg=confine err=\"restrict threads: thread ";
  const std::string refusal_end = " blocks the signal\"";
  struct Case {
    const char* name;
    const char* when;    // PELORIN_TEST_BLOCK_SIGNALS
    const char* hatch;   // PELORIN_NO_CONFINEMENT; nullptr: unset
    const char* subdir;  // of the state folder; missing at start
    int status;          // 2: stopped by itself; 0: stopped by SIGTERM
  };
  const Case cases[] = {
      {"blocks before main", "at-start", nullptr, "a", 2},
      {"blocks before main, confinement off", "at-start", "1", "b", 0},
      {"blocks after start-up, before the first save", "once-confined", nullptr, "c/cam-7", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = state_.path() + "/" + c.subdir;
    if (std::string(c.subdir).find('/') == std::string::npos)
      std::filesystem::create_directory(state);
    auto env = Env(state);
    env["LD_PRELOAD"] = BLOCKING_THREAD_PRELOAD;
    env["PELORIN_TEST_BLOCK_SIGNALS"] = c.when;
    // AddressSanitizer wants its runtime first in the list of libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    if (c.hatch != nullptr) env["PELORIN_NO_CONFINEMENT"] = c.hatch;
    const long beats = host_.heartbeat_count();
    ServiceProcess service(PELORIN_BINARY, env);
    if (c.status == 0) {
      ASSERT_TRUE(WaitUntil([&] { return host_.heartbeat_count() > beats; }, kWait));
      EXPECT_EQ(service.Stderr(), "");  // before the stop, which may cut a pass off
      service.Signal(SIGTERM);
    } else if (std::string(c.when) == "once-confined") {
      // A detection to save once the thread is out of reach.
      ASSERT_TRUE(WaitUntil([&] { return AThreadBlocksTheNarrowingSignal(service.pid()); }, kWait))
          << service.Stderr();
      ASSERT_TRUE(host_.Add({.id = 1, .time_ms = NowMs() - 2000}));
    }
    ASSERT_EQ(service.Wait(kWait), c.status) << service.Stderr();
    if (c.status == 0) continue;
    // One ERROR record, whatever else a sanitizer runtime adds at exit. (As
    // root the planted thread also keeps /etc from being read as a whole:
    // what only root may read there cannot be hidden from a process of
    // several threads, which says so in a WARN record.)
    const std::string log = service.Stderr();
    const std::size_t at = log.find(refusal_start);
    ASSERT_NE(at, std::string::npos) << log;
    const std::size_t line_end = log.find('\n', at);
    EXPECT_TRUE(log.substr(0, line_end).ends_with(refusal_end)) << log;
    EXPECT_EQ(log.find("level=ERROR"), log.rfind("level=ERROR")) << log;
    if (std::string(c.when) == "at-start") {
      EXPECT_EQ(host_.heartbeat_count(), beats);  // stopped before its first beat
    } else {
      // The save that made the directory is kept.
      EXPECT_NE(testing_support::ReadFileText(state + "/cursor.json").find("\"after_id\":\"1\""),
                std::string::npos)
          << log;
    }
  }
}

// Write rights on a metrics file's folder reach everything beneath it: a
// folder where they would reach more than metrics files is refused at
// start, with why, and so is a state directory that cannot be looked at for
// a reason other than its absence (the confinement would otherwise hide
// the cause behind its own refusals).
TEST_F(ConfinementEndToEnd, StartRefusesPlacesTheRulesCouldNotKeepNarrow) {
  const std::string root = state_.path();
  const std::string advice =
      ": the service may write anywhere beneath that folder; give the metrics file a folder of "
      "its own, or put it in the state directory\"\n";
  for (const char* dir : {"/shared/other-service", "/data", "/metrics"}) {
    std::filesystem::create_directories(root + dir);
  }
  ASSERT_TRUE(testing_support::WriteFileText(root + "/data/notes.txt", "notes\n"));
  ASSERT_TRUE(testing_support::WriteFileText(root + "/metrics/node.prom", "up 1\n"));
  std::filesystem::create_symlink(root + "/loop", root + "/loop");
  struct Case {
    const char* name;
    std::string metrics;  // PELORIN_METRICS_FILE; empty: unset
    std::string state;
    std::string refusal;  // the ERROR record; empty: the service runs
  };
  const Case cases[] = {
      {"the root", "/pelorin-cam-7.prom", root + "/state",
       "level=ERROR msg=confine err=\"PELORIN_METRICS_FILE's folder / is the root" + advice},
      {"a system folder", "/etc/pelorin-cam-7.prom", root + "/state",
       "level=ERROR msg=confine err=\"PELORIN_METRICS_FILE's folder /etc is a system folder" +
           advice},
      {"a folder with folders", root + "/shared/cam-7.prom", root + "/state",
       "level=ERROR msg=confine err=\"PELORIN_METRICS_FILE's folder " + root +
           "/shared holds the folder other-service" + advice},
      {"a folder with other files", root + "/data/cam-7.prom", root + "/state",
       "level=ERROR msg=confine err=\"PELORIN_METRICS_FILE's folder " + root +
           "/data holds notes.txt, not a metrics file" + advice},
      {"a folder of metrics files", root + "/metrics/cam-7.prom", root + "/state", ""},
      {"a state directory behind a loop", "", root + "/loop/cam-7",
       "level=ERROR msg=confine err=\"state directory " + root + "/loop/cam-7: open " + root +
           "/loop/cam-7: too many levels of symbolic links\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Env(c.state);
    if (!c.metrics.empty()) env["PELORIN_METRICS_FILE"] = c.metrics;
    const long beats = host_.heartbeat_count();
    ServiceProcess service(PELORIN_BINARY, env);
    if (c.refusal.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return host_.heartbeat_count() > beats; }, kWait));
      EXPECT_EQ(service.Stderr(), "");
      service.Signal(SIGTERM);
      EXPECT_EQ(service.Wait(kWait), 0);
      continue;
    }
    ASSERT_EQ(service.Wait(kWait), 2) << service.Stderr();
    const std::string log = service.Stderr();
    const std::size_t level = log.find(" level=");
    ASSERT_NE(level, std::string::npos) << log;
    EXPECT_EQ(log.substr(level + 1), c.refusal);
    EXPECT_EQ(host_.heartbeat_count(), beats);  // refused before its first beat
  }
}

}  // namespace
}  // namespace pelorin_test
