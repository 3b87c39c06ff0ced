// The simulated host's plugin API: the shared fake host with the
// simulator's settings. Detection pages, drawn snapshots and heartbeats,
// behind an optional bearer token (one for all cameras, or one per camera),
// with one event line per refusal and per change of a camera's reported
// health.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_host.h"
#include "tools/pelorin-sim/console.h"

namespace pelorin_sim {

// Detections kept per camera; older ones are dropped, as a host's retention
// would, so that a long run does not grow without bound.
inline constexpr std::size_t kKeptPerCamera = 100000;

struct HostSettings {
  std::string token;     // one token for every camera; empty: see camera_tokens
  bool verbose = false;  // a line for every request
  // Camera id to its own token. A camera's token reads only that camera's
  // detections and names it in heartbeat lines. With neither this nor
  // `token`, requests are not checked.
  std::map<std::string, std::string> camera_tokens{};
};

// Serves `cameras`; event lines go to `out` behind "host  ". Not started.
std::unique_ptr<testing_support::FakeHost> MakeHost(const std::vector<std::string>& cameras,
                                                    const HostSettings& settings, LineSink out);

}  // namespace pelorin_sim
