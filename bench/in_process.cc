/*
 * Measures whole exporter passes, replays of the same requests through FloorClient, and JSON
 * decoding, all inside the benchmark process. RecordSequences has to run before the floor
 * benchmarks: it makes one pass for each peer set and snapshot size and stores the requests, which
 * FloorBench looks up with at() and would throw without. RegisterInProcess only registers the
 * benchmarks, which run later and hold a reference to world, so it must outlive them. RunPassAt is
 * the pass itself, shared by recording and measuring; EnableOptIns changes its settings and must
 * come before both to affect them.
 */
#include "bench/in_process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "bench/floor_client.h"
#include "bench/heap_counter.h"
#include "plugins/internal/base/context.h"
#include "plugins/internal/base/http_client.h"
#include "plugins/pelorin/cmd/pelorin/delivery_metrics.h"
#include "plugins/pelorin/internal/exporter/cursor.h"
#include "plugins/pelorin/internal/exporter/detection.h"
#include "plugins/pelorin/internal/exporter/exporter.h"

namespace bench {
namespace {

struct ConnectionCount {
  long host = 0, hook = 0, host_tls = 0, hook_tls = 0, resumed = 0;
};
ConnectionCount Count(const Peers& p) {
  const testing_support::LoopbackServer& host = p.host->server();
  const testing_support::LoopbackServer& hook = p.hook->server();
  return {host.connections(), hook.connections(), host.tls_handshakes(), hook.tls_handshakes(),
          host.tls_resumed() + hook.tls_resumed()};
}

// The difference of two readings is divided by the iterations: 20 new connections over 10 passes
// show as 2.
void SetCounters(benchmark::State& state, const ConnectionCount& a, const ConnectionCount& b) {
  using benchmark::Counter;
  state.counters["tcp_host"] =
      Counter(static_cast<double>(b.host - a.host), Counter::kAvgIterations);
  state.counters["tcp_hook"] =
      Counter(static_cast<double>(b.hook - a.hook), Counter::kAvgIterations);
  state.counters["tls_host"] =
      Counter(static_cast<double>(b.host_tls - a.host_tls), Counter::kAvgIterations);
  state.counters["tls_hook"] =
      Counter(static_cast<double>(b.hook_tls - a.hook_tls), Counter::kAvgIterations);
  state.counters["tls_resumed"] =
      Counter(static_cast<double>(b.resumed - a.resumed), Counter::kAvgIterations);
}

// Connections a finished pass leaves are closed by then: the client is gone.
void PassBench(benchmark::State& state, const World& world, bool https, std::size_t snapshot) {
  const Peers& p = world.peers.at(https);
  p.SetSnapshotSize(snapshot == 0 ? 16 : snapshot);
  const ConnectionCount before = Count(p);
  for (auto _ : state) {
    if (std::string err = RunPass(p, snapshot > 0); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  SetCounters(state, before, Count(p));
}

void FloorBench(benchmark::State& state, const World& world, bool https, std::size_t snapshot) {
  const Peers& p = world.peers.at(https);
  p.SetSnapshotSize(snapshot == 0 ? 16 : snapshot);
  // Built outside the timed loop, so preparing the headers is not measured; the handles and
  // connections are made anew in each Run.
  FloorClient floor(world.sequences.at({https, snapshot}), https ? world.ca_file : "");
  const ConnectionCount before = Count(p);
  for (auto _ : state) {
    if (std::string err = floor.Run(); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  SetCounters(state, before, Count(p));
}

// A JSON page of detections just under `limit` bytes: `rows` rows whose
// label is padded so that the page fills the limit.
std::string MakePage(std::size_t limit, int rows) {
  auto row = [](int id, const std::string& label) {
    const std::string t = std::to_string(1'700'000'000'000LL + id);
    return "{\"id\":\"" + std::to_string(id) + "\",\"time_ms\":" + t + ",\"playback_ms\":" + t +
           ",\"channel\":1,\"event_type\":\"object\",\"label\":\"" + label +
           "\",\"confidence\":0.87,\"source\":\"edge\",\"snapshot_url\":\"/api/plugin/detections/"
           "gate-1/" +
           std::to_string(id) + "/snapshot.jpg\"}";
  };
  // The sample id has six digits, more than the row ids used here, so plain is an upper bound for
  // an unpadded row with its comma.
  const std::size_t plain = row(100000, "person").size() + 1;
  const std::size_t share = (limit - 2 - 256) / static_cast<std::size_t>(rows);  // brackets, margin
  // Long labels mix plain text, escapes and multi-byte characters; whole
  // pieces only, so that no escape is cut.
  const std::string filler = "a person at the gate \\u00e9 \xc3\xa9\\n ";
  // If share is 100 bytes above plain, the label may reach 106 bytes: three 33-byte fillers make
  // 105 and a fourth would not fit. When share is not above plain, the label stays short; testing
  // that first also keeps the unsigned subtraction from wrapping.
  std::string label = "person";
  while (share > plain && label.size() + filler.size() <= 6 + (share - plain)) label += filler;
  std::string page = "[";
  for (int i = 1; i <= rows; ++i) {
    std::string r = row(i, label);
    // The 2 bytes are the comma and the closing bracket; a page that is full ends with fewer rows.
    if (page.size() + r.size() + 2 > limit) break;
    if (i > 1) page += ',';
    page += r;
  }
  page += ']';
  return page;
}

void DecodeBench(benchmark::State& state, int rows) {
  const std::string page = MakePage(exporter::kMaxDetectionPageBytes, rows);
  std::size_t peak = 0, decoded = 0;
  for (auto _ : state) {
    // The page was built before this, so the peak covers what decoding holds, the result included,
    // and not the input.
    heap::Begin();
    base::Result<std::vector<exporter::Detection>> d = exporter::DecodeDetections(page);
    if (!d) {
      // Ends the count on this path too, so that it does not stay on for later benchmarks.
      heap::End();
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    decoded = d->size();
    benchmark::DoNotOptimize(d);
    // Frees the detections while counting is still on, so that each iteration's releases match its
    // allocations.
    d = std::vector<exporter::Detection>();
    peak = std::max(peak, heap::End());
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["rows"] = static_cast<double>(decoded);
  state.counters["peak_heap"] = static_cast<double>(peak);
}

struct OptIns {
  bool on = false;
  std::vector<std::string> keys;
  std::string client_pem;
  std::string metrics_path;
};
OptIns& OptInSettings() {
  static OptIns settings;
  return settings;
}

}  // namespace

void EnableOptIns(std::string client_pem, std::string metrics_dir) {
  OptIns& o = OptInSettings();
  o.on = true;
  o.keys = {"current key of 24 bytes!", "previous key of 24 bytes"};
  o.client_pem = std::move(client_pem);
  o.metrics_path = metrics_dir + "/pelorin.prom";
}

std::string RunPass(const Peers& p, bool snapshots) {
  return RunPassAt(p.host->url(), p.hook->url(), p.first_time_ms(), snapshots);
}

std::string RunPassAt(const std::string& host_url, const std::string& hook_url,
                      std::int64_t first_time_ms, bool snapshots) {
  // A new client for each pass, so no connection is carried over from the last one and connection
  // setup is part of the cost.
  const base::HttpClient client(std::chrono::seconds(20));
  exporter::Exporter ex;
  ex.Client = &client;
  ex.TESKBaseURL = host_url;
  ex.TESKToken = kToken;
  ex.WebhookURL = hook_url;
  ex.CameraID = kCamera;
  ex.IncludeSnapshot = snapshots;
  const OptIns& opt_ins = OptInSettings();
  if (opt_ins.on) {
    ex.StandardWebhookKeys = opt_ins.keys;
    ex.WebhookClientPEM = opt_ins.client_pem;
  }
  std::stop_source stop;
  const base::Context ctx(stop.get_token());
  // The cursor starts one millisecond before the first detection, so that one is still ahead of
  // it.
  exporter::PollResult r = ex.PollOnce(ctx, exporter::NewCursor(kCamera, "", first_time_ms - 1));
  if (opt_ins.on) {
    // Built once, on the first pass with opt-ins, and kept for the later ones; a path set after
    // that has no effect.
    static pelorin::deliveryMetrics metrics(opt_ins.metrics_path, kCamera, NowMs());
    metrics.AddPass(r.counts, NowMs());
    if (base::Status saved = metrics.Save(); !saved) return saved.error().message();
  }
  if (r.err) return r.err->message();
  // Ids count from 1, so the last one equals kPassDetections. A pass that stopped early is
  // reported and not timed as a fast one.
  if (r.next.AfterID != std::to_string(kPassDetections)) return "pass ended at " + r.next.AfterID;
  return {};
}

std::string PassName(const char* kind, bool https, std::size_t snapshot) {
  return std::string(kind) + (https ? "/https" : "/http") + (snapshot > 0 ? "/64KiB" : "/none");
}

std::string RecordSequences(World& world) {
  for (auto& [https, p] : world.peers) {
    for (std::size_t snap : {std::size_t{0}, std::size_t{64 * 1024}}) {
      p.SetSnapshotSize(snap == 0 ? 16 : snap);
      world.recorder.Start();
      const std::string err = RunPass(p, snap > 0);
      std::vector<FloorRequest> seq = world.recorder.Stop();
      if (!err.empty()) return err;
      world.sequences[{https, snap}] = std::move(seq);
    }
  }
  return {};
}

void RegisterInProcess(World& world, int iterations, int repetitions, int decode_iterations) {
  for (auto& [https, p] : world.peers) {
    for (std::size_t snap : {std::size_t{0}, std::size_t{64 * 1024}}) {
      // The lambdas run after this loop has ended, so they capture copies of the key and size.
      const bool h = https;
      // Wall time is reported, since much of a pass is spent waiting for the peers' threads, which
      // the calling thread's CPU time leaves out.
      benchmark::RegisterBenchmark(
          PassName("pass", h, snap).c_str(),
          [&world, h, snap](benchmark::State& s) { PassBench(s, world, h, snap); })
          ->Iterations(iterations)
          ->Repetitions(repetitions)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(
          PassName("floor", h, snap).c_str(),
          [&world, h, snap](benchmark::State& s) { FloorBench(s, world, h, snap); })
          ->Iterations(iterations)
          ->Repetitions(repetitions)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("decode/100rows", [](benchmark::State& s) { DecodeBench(s, 100); })
      ->Iterations(decode_iterations)
      ->Repetitions(repetitions)
      ->Unit(benchmark::kMillisecond);
  // The most rows a page may hold, each padded to fill the page.
  benchmark::RegisterBenchmark("decode/10000rows",
                               [](benchmark::State& s) { DecodeBench(s, 10'000); })
      ->Iterations(decode_iterations)
      ->Repetitions(repetitions)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
