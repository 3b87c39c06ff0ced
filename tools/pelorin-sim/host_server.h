// The simulated host's plugin API: the shared fake host with the
// simulator's settings. Detection pages, drawn snapshots and heartbeats,
// behind an optional bearer token, with one event line per refusal and per
// change of the reported health.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/internal/testing/fake_host.h"
#include "tools/pelorin-sim/console.h"

namespace pelorin_sim {

// Detections kept per camera; older ones are dropped, as a host's retention
// would, so that a long run does not grow without bound.
inline constexpr std::size_t kKeptPerCamera = 100000;

struct HostSettings {
  std::string token;  // empty: requests are not checked
  bool verbose = false;  // a line for every request
};

// Serves `cameras`; event lines go to `out` behind "host  ". Not started.
std::unique_ptr<testing_support::FakeHost> MakeHost(const std::vector<std::string>& cameras,
                                                    const HostSettings& settings, LineSink out);

}  // namespace pelorin_sim
