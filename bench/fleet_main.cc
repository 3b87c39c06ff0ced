// pelorin_fleet: N service processes, one per camera, side by side against
// one loopback host and one webhook receiver, each camera getting new
// detections at a steady rate. Prints one table row per fleet size.
//
//   pelorin_fleet [--cameras=10,50,100] [--rate=1] [--idle-seconds=10]
//                 [--load-seconds=60] [--snapshot-bytes=65536]
//                 [--tls-dir=DIR] [--trust-dir=DIR] [--pelorin=PATH] [--smoke]
//                 [--service-env=NAME=VALUE]...
//
// --tls-dir holds server.pem and server.key: the peers then speak HTTPS, and
// the services trust the system's certificates plus the hashed directory
// --trust-dir (scripts/fleet.sh puts the test CA there). Targets missed are
// reported in the table; the exit status is 1 only when a run could not be
// made.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/fleet.h"

namespace {

std::vector<int> ParseSizes(const std::string& text) {
  std::vector<int> sizes;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (const int n = std::atoi(item.c_str()); n > 0) sizes.push_back(n);
  }
  return sizes;
}

const char* Met(bool ok) { return ok ? "yes" : "NO"; }

}  // namespace

int main(int argc, char** argv) {
  bench::FleetOptions base;
  base.pelorin = PELORIN_BINARY;
  std::vector<int> sizes{10, 50, 100};
  std::string tls_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::string prefix = std::string(name) + "=";
      return a.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (a == "--smoke") {
      sizes = {3};
      base.idle = std::chrono::seconds(2);
      base.load = std::chrono::seconds(3);
    } else if (const char* v = value("--cameras")) {
      sizes = ParseSizes(v);
    } else if (const char* v = value("--rate")) {
      base.rate = std::atof(v);
    } else if (const char* v = value("--idle-seconds")) {
      base.idle = std::chrono::seconds(std::atoi(v));
    } else if (const char* v = value("--load-seconds")) {
      base.load = std::chrono::seconds(std::atoi(v));
    } else if (const char* v = value("--snapshot-bytes")) {
      base.snapshot_bytes = static_cast<std::size_t>(std::atol(v));
    } else if (const char* v = value("--tls-dir")) {
      tls_dir = v;
    } else if (const char* v = value("--trust-dir")) {
      base.trust_dir = v;
    } else if (const char* v = value("--pelorin")) {
      base.pelorin = v;
    } else if (const char* v = value("--service-env"); v != nullptr && std::strchr(v, '=')) {
      const char* eq = std::strchr(v, '=');
      base.service_env[std::string(v, eq)] = eq + 1;
    } else {
      std::fprintf(stderr, "pelorin_fleet: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (sizes.empty() || base.rate <= 0 || base.load.count() <= 0 ||
      (base.snapshot_bytes > 0 && base.snapshot_bytes < 4)) {
    std::fprintf(stderr, "pelorin_fleet: nothing to measure with these arguments\n");
    return 2;
  }
  if (!tls_dir.empty()) base.tls = {tls_dir + "/server.pem", tls_dir + "/server.key"};

  std::printf(
      "Fleet over %s, %.3g detections per camera per second, %zu-byte snapshots, "
      "POLL_SECONDS=1; idle %llds, load %llds\n\n",
      base.tls ? "HTTPS" : "HTTP", base.rate, base.snapshot_bytes,
      static_cast<long long>(base.idle.count()), static_cast<long long>(base.load.count()));
  std::printf(
      "| cameras | idle Private_Dirty, summed (per camera) | peak, summed | CPU idle "
      "| CPU under load | peers' CPU | latency p50 / p99 / max | delivered / created "
      "| duplicates | lost | out of order | WARN+ERROR records | connections (full TLS "
      "handshakes) under load | targets met |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  int status = 0;
  for (int n : sizes) {
    bench::FleetOptions o = base;
    o.cameras = n;
    const bench::FleetFigures f = bench::RunFleet(o);
    if (!f.error.empty()) {
      std::printf("| %d | could not run: %s |\n", n, f.error.c_str());
      std::fflush(stdout);
      status = 1;
      continue;
    }
    // The targets scale with the fleet: 2 MiB and a quarter of a core per
    // hundred cameras at one detection per second.
    const bool memory_ok = f.idle_dirty_kib <= 2048L * n;
    const bool cpu_ok = f.load_cpu <= 0.25 * n / 100.0 * base.rate;
    const bool latency_ok = f.p99_s <= 1.25;
    const bool delivery_ok = f.lost == 0 && f.out_of_order == 0;
    std::printf(
        "| %d | %.1f MiB (%ld KiB) | %.1f MiB | %.1f %% | %.1f %% | %.1f %% "
        "| %.3f / %.3f / %.3f s | %ld / %ld | %ld | %ld | %ld | %ld | %ld (%ld) | memory %s, CPU "
        "%s, "
        "p99 %s, delivery %s |\n",
        n, f.idle_dirty_kib / 1024.0, f.idle_dirty_kib / n, f.peak_dirty_kib / 1024.0,
        100 * f.idle_cpu, 100 * f.load_cpu, 100 * f.peers_cpu, f.p50_s, f.p99_s, f.max_s,
        f.delivered, f.created, f.duplicates, f.lost, f.out_of_order, f.warnings, f.connections,
        f.full_handshakes, Met(memory_ok), Met(cpu_ok), Met(latency_ok), Met(delivery_ok));
    std::fflush(stdout);
  }
  return status;
}
