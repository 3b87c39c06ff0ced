// In-process scenarios, run by Google Benchmark: one PollOnce pass against
// its floor, and page decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bench/world.h"

namespace bench {

// One pass on a fresh client, as the service makes it: empty string, or what
// went wrong.
std::string RunPass(const Peers& p, bool snapshots);
// The same against any host and webhook serving the 1,000 detections that
// start at `first_time_ms`.
std::string RunPassAt(const std::string& host_url, const std::string& hook_url,
                      std::int64_t first_time_ms, bool snapshots);

// Every pass from now on as the service makes it with every opt-in extra
// on: two Standard Webhooks keys, the client certificate in `client_pem`
// (text) on each webhook connection, and the metrics file saved into
// `metrics_dir` after the pass, as the poll loop does.
void EnableOptIns(std::string client_pem, std::string metrics_dir);

// "pass/http/none", "floor/https/64KiB" and so on.
std::string PassName(const char* kind, bool https, std::size_t snapshot);

// Records the request sequence of one pass for every peer set and snapshot
// size (also warming the peers up); empty string, or what went wrong.
std::string RecordSequences(World& world);

// Registers pass, floor and decode benchmarks. Counters: tcp_host, tcp_hook,
// tls_host, tls_hook, tls_resumed per pass; page_bytes, rows, peak_heap.
void RegisterInProcess(World& world, int iterations, int repetitions, int decode_iterations);

}  // namespace bench
