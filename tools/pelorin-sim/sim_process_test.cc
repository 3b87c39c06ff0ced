// The pelorin-sim program itself: the address lines that scripts read, a
// clean stop on SIGINT and SIGTERM, and exit statuses for bad options and
// busy ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/http_client.h"
#include "plugins/internal/sidecar/webhook.h"
#include "plugins/pelorin/internal/exporter/cursor.h"
#include "plugins/pelorin/internal/exporter/exporter.h"
#include "testing/service_process.h"
#include "testing/silent_listener.h"

namespace pelorin_sim {
namespace {

using namespace std::chrono_literals;

// An upper limit on waiting for output or exit, and the deadline of the detection poll below.
constexpr auto kWait = 60s;

// The simulator with `args` and an empty environment, standard output and
// error captured.
class SimProcess : public testing_support::ServiceProcess {
 public:
  // Standard output has to be asked for here, since the tests read the address lines from it.
  explicit SimProcess(std::vector<std::string> args)
      : ServiceProcess(PELORIN_SIM_BINARY, {.args = std::move(args), .capture_stdout = true}) {}
};

TEST(SimProcess, BadOptionsExit2WithOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The program puts "pelorin-sim: " before the parser's line and a pointer to --help after it,
  // and the whole of standard error is compared, so a second line would fail.
  const Case cases[] = {
      {{"--rate", "-1"},
       "pelorin-sim: --rate must be a number above 0 up to 1000, not \"-1\" (see pelorin-sim "
       "--help)\n"},
      {{"--nope"}, "pelorin-sim: unknown option --nope (see pelorin-sim --help)\n"},
      {{"--secret"}, "pelorin-sim: --secret needs a value (see pelorin-sim --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    SimProcess sim(c.args);
    // Waits for the exit first, so that the output compared below is complete. Status 2 stands for
    // bad options; a port that cannot be opened gives 1.
    EXPECT_EQ(sim.Wait(kWait), 2);
    EXPECT_EQ(sim.Stderr(), c.want);
    // A script that reads the addresses from standard output must find nothing there after a
    // refused start.
    EXPECT_EQ(sim.Stdout(), "");
  }
}

TEST(SimProcess, HelpPrintsUsageAndExits0) {
  SimProcess sim({"--help"});
  EXPECT_EQ(sim.Wait(kWait), 0);
  EXPECT_TRUE(sim.Stdout().starts_with("usage: pelorin-sim [options]")) << sim.Stdout();
}

TEST(SimProcess, PrintsAddressesServesAndStopsCleanly) {
  // A new process for each signal, since the first signal ends the one it is sent to.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    // The token and secret are repeated below by the exporter and the webhook sender and must
    // match them. No ports are given, so the system chooses them and parallel runs do not collide.
    SimProcess sim({"--rate", "50", "--token", "tok", "--secret", "k", "--seed", "1"});
    // "/hook" and its newline end the second address line, so once they appear both lines are
    // there in full.
    ASSERT_TRUE(sim.WaitForStdout("/hook\n", kWait)) << sim.Stdout() << sim.Stderr();
    std::smatch m;
    // A named string, because the match results hold iterators into it and it must outlive them.
    const std::string out = sim.Stdout();
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex(
            R"(^host (http://127\.0\.0\.1:[0-9]+)\nwebhook (http://127\.0\.0\.1:[0-9]+/hook)\n)")))
        << out;
    // The first group is the host's base URL without a path; the second includes /hook and is
    // posted to as it stands.
    const std::string host_url = m[1], hook_url = m[2];

    // The service's page fetch reads detections from the printed address.
    base::HttpClient client(std::chrono::seconds(30));
    exporter::Exporter ex;
    ex.Client = &client;
    ex.TESKBaseURL = host_url;
    ex.TESKToken = "tok";
    ex.CameraID = "cam-1";
    std::size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The first detection may not exist yet when the address is printed, so empty pages are
    // retried until the deadline. A failed fetch is not retried: it ends the test at once. Each
    // try starts from time 0, so a detection made between two tries is still found.
    while (seen == 0 && std::chrono::steady_clock::now() < deadline) {
      auto page = ex.fetchDetections(base::Context(), exporter::NewCursor("cam-1", "", 0), 10);
      ASSERT_TRUE(page.has_value()) << page.error().message();
      seen = page->size();
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(seen, 0u);

    // A delivery signed with the secret is accepted and printed.
    sidecar::Webhook hook{&client, hook_url, "k", "com.korrimandel.pelorin"};
    // The body carries only a camera id, a detection id and a label, with no confidence.
    auto posted = hook.PostEncoded(base::Context(), "cam-1:detection:1", [](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("camera_id");
      w.String("cam-1");
      w.Key("detection");
      w.BeginObject();
      w.Key("id");
      w.String("1");
      w.Key("label");
      w.String("person");
      w.EndObject();
      w.EndObject();
    });
    EXPECT_TRUE(posted.has_value()) << posted.error().message();
    // "0.00" is what is printed for the absent confidence, and "sig=ok" needs the sender's key "k"
    // to equal the --secret given above.
    EXPECT_TRUE(sim.WaitForStdout("hook  cam-1:detection:1  person 0.00  sig=ok", kWait))
        << sim.Stdout();

    sim.Signal(sig);
    // Status 0 shows that the program handled the signal, as the default action would have killed
    // it.
    EXPECT_EQ(sim.Wait(kWait), 0);
    EXPECT_NE(sim.Stdout().find(sig == SIGINT ? "stopping (SIGINT)" : "stopping (SIGTERM)"),
              std::string::npos)
        << sim.Stdout();
    EXPECT_EQ(sim.Stderr(), "");
  }
}

TEST(SimProcess, BusyPortExits1) {
  // Holds its port until the end of the test, so both starts below meet it in use.
  const testing_support::SilentListener taken;
  const std::string port = std::to_string(taken.port());

  // Only one port is fixed per run; the other is left to the system, so the failure can come only
  // from the option under test.
  for (const char* option : {"--host-port", "--webhook-port"}) {
    SCOPED_TRACE(option);
    SimProcess sim({option, port});
    EXPECT_EQ(sim.Wait(kWait), 1);
    EXPECT_NE(sim.Stderr().find("cannot listen on 127.0.0.1 (port " + port + ")"),
              std::string::npos)
        << sim.Stderr();
  }
}

// A port one pelorin-sim holds is not shared with a second one, nor with
// any program that offers to share it (SO_REUSEPORT): the second start fails
// instead of taking half the connections.
TEST(SimProcess, APortHeldWithSharingOfferedIsNotShared) {
  // On Linux two sockets share a port only when both set SO_REUSEPORT. This one does, so the
  // simulator's start would succeed if it set the option too; being refused shows that it does
  // not.
  const int sharer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sharer, 0);
  const int yes = 1;
  // Has to come before bind, where the kernel decides whether the port can be shared.
  ASSERT_EQ(setsockopt(sharer, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
  ASSERT_EQ(setsockopt(sharer, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still zero, so the kernel picks a free port, which getsockname reads back below.
  ASSERT_EQ(bind(sharer, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(sharer, 16), 0);
  ASSERT_EQ(getsockname(sharer, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string shared_port = std::to_string(ntohs(addr.sin_port));
  SimProcess refused({"--host-port", shared_port});
  EXPECT_EQ(refused.Wait(kWait), 1);
  EXPECT_NE(refused.Stderr().find("pelorin-sim: host API: cannot listen on 127.0.0.1 (port " +
                                  shared_port + "): another program listens on it\n"),
            std::string::npos)
      << refused.Stderr();
  // Kept open until the refused start has been checked; closing it earlier would free the port.
  close(sharer);

  // A running simulator's own ports.
  SimProcess first({"--host-port", "0", "--webhook-port", "0"});
  ASSERT_TRUE(first.WaitForStdout("\nwebhook http://127.0.0.1:", kWait)) << first.Stderr();
  const std::string out = first.Stdout();
  std::smatch ports;
  ASSERT_TRUE(std::regex_search(
      out, ports, std::regex(R"(host http://127.0.0.1:(\d+)\nwebhook http://127.0.0.1:(\d+)/)")))
      << out;
  // Both ports are tried in turn against the same running simulator, since the host API and the
  // webhook receiver each open their own.
  for (const auto& [option, port] :
       {std::pair{"--host-port", ports.str(1)}, std::pair{"--webhook-port", ports.str(2)}}) {
    SCOPED_TRACE(option);
    SimProcess second({option, port});
    EXPECT_EQ(second.Wait(kWait), 1);
    EXPECT_NE(second.Stderr().find("cannot listen on 127.0.0.1 (port " + port +
                                   "): another program listens on it"),
              std::string::npos)
        << second.Stderr();
  }
  // The first simulator must still be running after the two refused starts, and stop with status
  // 0.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(kWait), 0);
}

}  // namespace
}  // namespace pelorin_sim
