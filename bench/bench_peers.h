// The benchmarks' loopback peers, the shared fake host and webhook set up
// for measuring: they answer at once, keep one connection for a whole pass,
// keep nothing of what they receive, and can record the requests of a pass
// so that the floor client can send the same sequence again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/internal/base/error.h"
#include "testing/fake_host.h"
#include "testing/fake_webhook.h"
#include "testing/recording_server.h"

namespace bench {

// One request of a pass as a peer saw it: enough to send it again byte for
// byte as far as the service chose its parts (method, target, own headers,
// body).
struct FloorRequest {
  int peer = 0;     // 0 host, 1 webhook
  std::string url;  // origin + target
  testing_support::RecordedRequest request;
};

// Collects requests from both peers in the order they arrive.
class Recorder {
 public:
  void Start();
  std::vector<FloorRequest> Stop();
  bool on() const { return on_.load(std::memory_order_relaxed); }
  void Add(FloorRequest r);

 private:
  std::atomic<bool> on_{false};
  std::mutex mu_;
  std::vector<FloorRequest> requests_;
};

// A detection host for one camera (snapshots of one size, served from one
// buffer) and a webhook that answers 204; over HTTPS with `tls`.
struct Peers {
  std::unique_ptr<testing_support::FakeHost> host;
  std::unique_ptr<testing_support::FakeWebhook> hook;
  std::int64_t next_id = 1;
  std::int64_t last_time_ms = 0;

  // Appends `n` detections (person, 0.9, edge) with ids counting on from the
  // last one and times from `time_ms` on, at least one past the last time.
  void AddDetections(int n, std::int64_t time_ms);
  // Every detection's snapshot from now on: `bytes` long, JPEG-framed.
  void SetSnapshotSize(std::size_t bytes) const;
  // The time of the first detection, or 0.
  std::int64_t first_time_ms() const;
};

// Starts both peers on ports the system picks; with `recorder`, both report
// every request to it while it is on.
base::Result<Peers> StartPeers(const std::optional<testing_support::ServerCertificate>& tls,
                               Recorder* recorder = nullptr);

}  // namespace bench
