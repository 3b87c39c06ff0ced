// The pelorin-sim program itself: the address lines that scripts read, a
// clean stop on SIGINT and SIGTERM, and exit statuses for bad options and
// busy ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/http_client.h"
#include "plugins/internal/sidecar/webhook.h"
#include "plugins/pelorin/internal/exporter/cursor.h"
#include "plugins/pelorin/internal/exporter/exporter.h"

namespace pelorin_sim {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 60s;

// Runs the simulator with `args`, standard output and error captured.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> all{PELORIN_SIM_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, stdout_); });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, stderr_); });
  }

  ~SimProcess() {
    if (!status_) {
      kill(pid_, SIGKILL);
      Wait(kWait);
    }
    for (auto& t : readers_) t.join();
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The exit status, or -signal; nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

  // Waits for the output pipes to close (the process has exited) so that
  // everything it wrote has been read.
  void WaitForOutput() {
    for (auto& t : readers_) t.join();
    readers_.clear();
  }

  std::string Stdout() const {
    std::lock_guard lock(mu_);
    return stdout_;
  }
  std::string Stderr() const {
    std::lock_guard lock(mu_);
    return stderr_;
  }

  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Stdout().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  void Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string stdout_, stderr_;
  std::vector<std::thread> readers_;
};

TEST(SimProcess, BadOptionsExit2WithOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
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
    EXPECT_EQ(sim.Wait(kWait), 2);
    sim.WaitForOutput();
    EXPECT_EQ(sim.Stderr(), c.want);
    EXPECT_EQ(sim.Stdout(), "");
  }
}

TEST(SimProcess, HelpPrintsUsageAndExits0) {
  SimProcess sim({"--help"});
  EXPECT_EQ(sim.Wait(kWait), 0);
  sim.WaitForOutput();
  EXPECT_TRUE(sim.Stdout().starts_with("usage: pelorin-sim [options]")) << sim.Stdout();
}

TEST(SimProcess, PrintsAddressesServesAndStopsCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    SimProcess sim({"--rate", "50", "--token", "tok", "--secret", "k", "--seed", "1"});
    ASSERT_TRUE(sim.WaitForStdout("/hook\n", kWait)) << sim.Stdout() << sim.Stderr();
    std::smatch m;
    const std::string out = sim.Stdout();
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex(
            R"(^host (http://127\.0\.0\.1:[0-9]+)\nwebhook (http://127\.0\.0\.1:[0-9]+/hook)\n)")))
        << out;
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
    while (seen == 0 && std::chrono::steady_clock::now() < deadline) {
      auto page = ex.fetchDetections(base::Context(), exporter::NewCursor("cam-1", "", 0), 10);
      ASSERT_TRUE(page.has_value()) << page.error().message();
      seen = page->size();
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(seen, 0u);

    // A delivery signed with the secret is accepted and printed.
    sidecar::Webhook hook{&client, hook_url, "k", "com.korrimandel.pelorin"};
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
    EXPECT_TRUE(sim.WaitForStdout("hook  cam-1:detection:1  person 0.00  sig=ok", kWait))
        << sim.Stdout();

    sim.Signal(sig);
    EXPECT_EQ(sim.Wait(kWait), 0);
    sim.WaitForOutput();
    EXPECT_NE(sim.Stdout().find(sig == SIGINT ? "stopping (SIGINT)" : "stopping (SIGTERM)"),
              std::string::npos)
        << sim.Stdout();
    EXPECT_EQ(sim.Stderr(), "");
  }
}

TEST(SimProcess, BusyPortExits1) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  for (const char* option : {"--host-port", "--webhook-port"}) {
    SCOPED_TRACE(option);
    SimProcess sim({option, port});
    EXPECT_EQ(sim.Wait(kWait), 1);
    sim.WaitForOutput();
    EXPECT_NE(sim.Stderr().find("cannot listen on 127.0.0.1 (port " + port + ")"),
              std::string::npos)
        << sim.Stderr();
  }
  close(fd);
}

}  // namespace
}  // namespace pelorin_sim
