// The service binary while its name server never answers: the heartbeat's
// limit and a stop must not wait for the lookup. The service runs in a
// mount namespace of its own whose resolv.conf names a silent loopback name
// server, which needs root; elsewhere the test is skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "testing/file_text.h"
#include "testing/service_env.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace pelorin_test {
namespace {

using namespace std::chrono_literals;
using testing_support::ServiceProcess;

// A name server that takes every query and answers none.
class SilentNameServer {
 public:
  explicit SilentNameServer(const char* address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, address, &addr.sin_addr);
    listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (listening_) reader_ = std::jthread([this](std::stop_token stop) { Read(stop); });
  }
  ~SilentNameServer() {
    reader_ = {};
    if (fd_ >= 0) close(fd_);
  }
  bool listening() const { return listening_; }
  int queries() const { return queries_; }

 private:
  void Read(const std::stop_token& stop) {
    char datagram[1500];
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && recv(fd_, datagram, sizeof datagram, 0) > 0) ++queries_;
    }
  }

  int fd_ = -1;
  bool listening_ = false;
  std::atomic<int> queries_{0};
  std::jthread reader_;
};

bool CanMakeMountNamespaces() {
  return geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0 &&
         system("/usr/bin/unshare --mount --propagation private /bin/true >/dev/null 2>&1") == 0;
}

TEST(EndToEndResolver, HeartbeatLimitAndStopNeverWaitForAHangingLookup) {
  if (!CanMakeMountNamespaces()) GTEST_SKIP() << "needs root and mount namespaces";
  constexpr char kNameServer[] = "127.53.0.1";
  SilentNameServer name_server(kNameServer);
  ASSERT_TRUE(name_server.listening()) << "cannot bind " << kNameServer << ":53";

  testing_support::TempDir dir;
  // One try of 30 s, the longest the resolver allows: far beyond the
  // heartbeat's 5 s limit and any wait below.
  const std::string resolv_conf = dir.path() + "/resolv.conf";
  ASSERT_TRUE(testing_support::WriteFileText(
      resolv_conf, std::string("nameserver ") + kNameServer + "\noptions timeout:30 attempts:1\n"));

  testing_support::ProcessOptions options;
  options.args = {"--mount",
                  "--propagation",
                  "private",
                  "--",
                  "/bin/sh",
                  "-c",
                  "/usr/bin/mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"",
                  "sh",
                  resolv_conf};
  // The service, under the emulator where the build is for another machine.
  for (const std::string& word : testing_support::Launch(PELORIN_BINARY)) {
    options.args.push_back(word);
  }
  // Names no hosts file holds, so only the silent name server could answer.
  options.env =
      testing_support::ServiceEnvironment({.host_url = "http://camera-host.pelorin.test:8080",
                                           .webhook_url = "http://receiver.pelorin.test:8081/hook",
                                           .state_dir = dir.path() + "/state"});
  ServiceProcess service("/usr/bin/unshare", options);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return name_server.queries() > 0; }))
      << service.Stderr();

  // The first beat ends at its 5 s limit, long before the lookup would.
  ASSERT_TRUE(service.WaitForStderr("msg=heartbeat", 20s)) << service.Stderr();
  EXPECT_NE(service.Stderr().find(
                R"(level=WARN msg=heartbeat err="post heartbeat: context deadline exceeded")"),
            std::string::npos)
      << service.Stderr();

  // The poll pass's lookup still hangs; the stop ends it at once.
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20s), 0) << service.Stderr();
  EXPECT_NE(
      service.Stderr().find(R"(level=WARN msg=poll err="fetch detections: context canceled")"),
      std::string::npos)
      << service.Stderr();
}

}  // namespace
}  // namespace pelorin_test
