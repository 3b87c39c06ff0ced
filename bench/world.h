// What the benchmark scenarios share: options, the loopback peers and the
// request sequences recorded for the floor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_peers.h"
#include "testing/wall_clock.h"

namespace bench {

class NginxPeers;

inline constexpr const char* kCamera = "gate-1";
inline constexpr const char* kToken = "bench-token";
inline constexpr int kPassDetections = 1000;

struct Options {
  bool smoke = false;
  bool in_process_only = false;
  bool serve = false;             // only serve peers, for profiling the service by hand
  bool nginx_only = false;        // only the pass and floor against nginx
  bool confinement_only = false;  // only what confinement costs, confined and not
  std::map<std::string, std::string> service_env;  // extra variables for the service
  std::string dump_smaps;  // folder for copies of /proc/PID/smaps when measured
  int idle_seconds = 60;
  std::string tls_dir;
  std::string pelorin;  // the service binary
};

struct World {
  Options opt;
  testing_support::ServerCertificate tls;  // the peers' certificate for HTTPS
  std::string ca_file;                     // the clients' trust store
  std::string ca_only;                     // the test CA alone
  Recorder recorder;
  std::map<bool, Peers> peers;  // by https, for the in-process passes
  // The request sequence of one pass, by (https, snapshot bytes).
  std::map<std::pair<bool, std::size_t>, std::vector<FloorRequest>> sequences;
  // nginx serving the HTTPS pass with 64 KiB snapshots, and that pass's
  // sequence aimed at it.
  std::shared_ptr<NginxPeers> nginx;
  std::vector<FloorRequest> nginx_sequence;
  std::int64_t nginx_first_time_ms = 0;
};

using testing_support::NowMs;

// A snapshot of `bytes` bytes framed as a JPEG (start and end markers), for
// the peers to serve.
std::string FakeJpeg(std::size_t bytes);

// The peers' certificate for HTTPS; none for HTTP.
std::optional<testing_support::ServerCertificate> PeerTls(const World& world, bool https);

}  // namespace bench
