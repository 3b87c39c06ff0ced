#include "tools/pelorin-sim/host_server.h"

#include <chrono>
#include <utility>

#include "tools/pelorin-sim/snapshot.h"

namespace pelorin_sim {

std::unique_ptr<testing_support::FakeHost> MakeHost(const std::vector<std::string>& cameras,
                                                    const HostSettings& settings, LineSink out) {
  auto host = std::make_unique<testing_support::FakeHost>(testing_support::FakeHostOptions{
      .cameras = cameras,
      .token = settings.token,
      .camera_tokens = settings.camera_tokens,
      // An idle kept-alive connection holds up the stop for as long as this,
      // so it is kept short; clients simply reconnect.
      .keep_alive = {.idle = std::chrono::seconds(1)},
      .max_per_camera = kKeptPerCamera,
      .log = [out = std::move(out)](const std::string& line) { out("host  " + line); },
      .verbose = settings.verbose,
  });
  host->RenderSnapshots([](const testing_support::HostDetection& d) { return RenderSnapshot(d); });
  return host;
}

}  // namespace pelorin_sim
