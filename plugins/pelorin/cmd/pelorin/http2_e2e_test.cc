// The service against a receiver that speaks only HTTP/2 (testing/h2_receiver.py,
// on Debian's python3-h2): each answer belongs to the stream of its
// delivery, and frames nobody asked for never answer one.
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
using testing_support::HostDetection;
using testing_support::ProcessOptions;
using testing_support::ReadFileText;
using testing_support::ServiceProcess;
using testing_support::WaitUntil;

constexpr auto kWait = 60s;                     // generous: never a speed test
constexpr char kPython[] = "/usr/bin/python3";  // Debian's python3, with python3-h2

struct Exchange {
  std::string delivery_id;
  int status = 0;
  std::string protocol;
};

std::vector<Exchange> ReadRecord(const std::string& path) {
  std::vector<Exchange> out;
  std::istringstream lines(ReadFileText(path));
  Exchange e;
  while (lines >> e.delivery_id >> e.status >> e.protocol) out.push_back(e);
  return out;
}

std::string Id(int n) { return "cam-7:detection:" + std::to_string(n); }

TEST(EndToEndHttp2, EachDeliveryIsJudgedByItsOwnStreamWhateverElseThePeerSends) {
  // Detection 3 is refused twice, then accepted. After every answer the
  // receiver sends a PING, a second 204 on the stream it just closed and a
  // 204 on a stream nobody opened: were any of them taken for the answer to
  // a refused delivery, detection 4 would go out before 3 was accepted.
  ASSERT_TRUE(std::filesystem::exists(kPython)) << kPython << " is missing";
  testing_support::TempDir dir;
  const auto ca = testing_support::MakeTlsTestCa(dir.path());
  ASSERT_OK(ca);
  const std::string record = dir.path() + "/record.txt";
  ServiceProcess receiver(
      kPython, ProcessOptions{.args = {std::string(PELORIN_SOURCE_DIR) + "/testing/h2_receiver.py",
                                       ca->server.cert_file, ca->server.key_file, record,
                                       "--refuse", Id(3) + ":2", "--unasked"}});
  std::optional<int> port;
  ASSERT_TRUE(WaitUntil([&] {
    port = testing_support::ListeningPort(receiver.pid());
    return port.has_value() || !receiver.running();
  }));
  ASSERT_TRUE(port.has_value()) << receiver.Stderr();

  FakeHost host("cam-7", "tok");
  ASSERT_OK(host.Start());
  const std::int64_t t = testing_support::NowMs() - 5000;
  for (int n = 1; n <= 4; ++n) {
    HostDetection d;
    d.id = n;
    d.time_ms = t + n;
    ASSERT_TRUE(host.Add(d));
  }
  testing_support::TempDir state;
  auto env = testing_support::ServiceEnvironment(
      {.host_url = host.url(),
       .webhook_url = "https://127.0.0.1:" + std::to_string(*port) + "/hook",
       .secret = "s3cret",
       .state_dir = state.path()});
  env["SSL_CERT_FILE"] = ca->ca_file;
  ServiceProcess service(PELORIN_BINARY, env);

  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadFileText(state.path() + "/cursor.json").find(R"("after_id":"4")") !=
               std::string::npos;
      },
      kWait))
      << service.Stderr() << receiver.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(kWait), 0);

  const std::vector<Exchange> exchanges = ReadRecord(record);
  int refusals_of_3 = 0;
  std::map<std::string, bool> accepted;
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.delivery_id + " " + std::to_string(e.status));
    EXPECT_EQ(e.protocol, "h2");
    if (e.delivery_id == Id(3) && e.status == 503) ++refusals_of_3;
    // Nothing after a detection goes out before the detection is accepted.
    if (e.delivery_id == Id(4)) {
      EXPECT_TRUE(accepted[Id(3)]);
    }
    if (e.status == 204) accepted[e.delivery_id] = true;
  }
  EXPECT_EQ(refusals_of_3, 2);
  for (int n = 1; n <= 4; ++n) EXPECT_TRUE(accepted[Id(n)]) << Id(n);
}

}  // namespace
}  // namespace pelorin_test
