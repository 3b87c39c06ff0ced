// A fleet of services on one machine, as a site runs them: one process per
// camera against one loopback host and one webhook receiver, new detections
// arriving at a steady rate. Measures what the processes cost together and
// how late each detection reaches the webhook.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "testing/loopback_server.h"

namespace bench {

struct FleetOptions {
  std::string pelorin;  // the service binary
  int cameras = 10;
  double rate = 1;                // new detections per camera per second
  std::chrono::seconds idle{10};  // measured before the load starts
  std::chrono::seconds load{60};
  std::size_t snapshot_bytes = 64 * 1024;  // 0: no snapshots
  // The peers speak HTTPS with this certificate; the services trust the
  // system's certificates plus the hashed directory `trust_dir`.
  std::optional<testing_support::ServerCertificate> tls{};
  std::string trust_dir{};
  std::map<std::string, std::string> service_env{};  // extra variables for every service
};

struct FleetFigures {
  int cameras = 0;
  long idle_dirty_kib = 0;  // summed Private_Dirty, median of the idle samples
  long peak_dirty_kib = 0;  // the highest summed sample under load
  double idle_cpu = 0;      // the services' summed CPU, as a share of one core
  double load_cpu = 0;
  double peers_cpu = 0;  // the benchmark's own process (host, webhook, feed) under load
  double p50_s = 0, p99_s = 0, max_s = 0;  // detection to webhook
  long created = 0;
  long delivered = 0;     // distinct detections delivered
  long duplicates = 0;    // deliveries of a detection delivered before
  long lost = 0;          // created, never delivered
  long out_of_order = 0;  // first deliveries that skipped or went back in a camera's feed
  long warnings = 0;      // WARN and ERROR records the services logged
  // Connections the peers accepted under load, and of their TLS handshakes
  // the full ones (not resumed).
  long connections = 0;
  long full_handshakes = 0;
  std::string error{};  // set when the run could not be made
};

FleetFigures RunFleet(const FleetOptions& options);

}  // namespace bench
