// pelorin's benchmarks: one run measures every figure of the performance
// table and prints it.
//
//   pelorin_bench [--smoke] [--in-process-only] [--idle-seconds=N] [--tls-dir=DIR]
//                 [--pelorin=PATH] [--dump-smaps=DIR] [--service-env=NAME=VALUE]...
//                 [--benchmark_...]
//   pelorin_bench --serve [--tls-dir=DIR]   peers only, for running the service by hand
//
// In-process scenarios (Google Benchmark, repetitions interleaved at random
// so that a change of machine load hits pass and floor alike):
//   pass/floor  one PollOnce pass of 1,000 kept detections (10 pages of 100)
//               and the floor, the same request sequence sent by plain
//               libcurl over one kept-alive connection per peer; over HTTP
//               and HTTPS, without and with 64 KiB snapshots;
//   decode      exporter::decodeDetections of a page near the 4 MiB limit.
// Process scenarios (the built service binary against loopback peers):
//   memory      idle Private_Dirty after a few passes, peak RSS (VmHWM)
//               during a pass delivering 8 MiB snapshots;
//   idle        CPU time over an idle period with the default intervals;
//   stop        SIGTERM to exit while a webhook post hangs.
// --tls-dir holds ca.pem (the test CA), server.pem and server.key, and may
// hold trust.pem, the clients' trust store (scripts/bench.sh makes it the
// system's CA bundle plus the test CA); without --tls-dir the HTTPS rows are
// left out. Missed targets are reported in the table, never as a failure:
// the exit status is 1 only when a scenario could not run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_peers.h"
#include "bench/floor_client.h"
#include "bench/heap_counter.h"
#include "bench/service_probe.h"
#include "plugins/internal/base/context.h"
#include "plugins/internal/base/http_client.h"
#include "plugins/pelorin/internal/exporter/cursor.h"
#include "plugins/pelorin/internal/exporter/detections.h"
#include "plugins/pelorin/internal/exporter/exporter.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kCamera = "gate-1";
constexpr const char* kToken = "bench-token";
constexpr int kPassDetections = 1000;

struct Options {
  bool smoke = false;
  bool in_process_only = false;
  bool serve = false;  // only serve peers, for profiling the service by hand
  std::map<std::string, std::string> service_env;  // extra variables for the service
  std::string dump_smaps;  // folder for copies of /proc/PID/smaps when measured
  int idle_seconds = 60;
  std::string tls_dir;
  std::string pelorin = PELORIN_BINARY;
};

// ---------------------------------------------------------------------------
// Results

struct Figures {
  std::vector<double> ms;      // per repetition, real time per iteration
  std::vector<double> cpu_ms;  // per repetition, the benchmark thread's CPU time per iteration
  std::map<std::string, double> counters;  // of the last repetition
};
std::map<std::string, Figures> g_results;

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Keeps every repetition; prints one short line per repetition to stderr.
class CaptureReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      if (r.error_occurred) {
        std::fprintf(stderr, "%s failed: %s\n", r.benchmark_name().c_str(), r.error_message.c_str());
        failed_ = true;
        continue;
      }
      Figures& f = g_results[r.run_name.function_name];
      const double ms = r.real_accumulated_time * 1e3 / static_cast<double>(r.iterations);
      f.ms.push_back(ms);
      f.cpu_ms.push_back(r.cpu_accumulated_time * 1e3 / static_cast<double>(r.iterations));
      for (const auto& [name, c] : r.counters) f.counters[name] = c.value;
      std::fprintf(stderr, "  %-28s %9.2f ms  (CPU %.2f ms)\n", r.run_name.function_name.c_str(), ms,
                   f.cpu_ms.back());
    }
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// ---------------------------------------------------------------------------
// Pass and floor

struct Peers {
  std::unique_ptr<bench::BenchHost> host;
  std::unique_ptr<bench::BenchWebhook> hook;
};

struct World {
  Options opt;
  bench::TlsFiles tls;
  std::string ca_file;  // the clients' trust store
  std::string ca_only;  // the test CA alone
  bench::Recorder recorder;
  std::map<bool, Peers> peers;  // by https
  // The request sequence of one pass, by (https, snapshot bytes).
  std::map<std::pair<bool, std::size_t>, std::vector<bench::RecordedRequest>> sequences;
};
World* g_world = nullptr;

std::int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One pass on a fresh client, as the service makes it: empty string, or what
// went wrong.
std::string RunPass(const Peers& p, bool snapshots) {
  const base::HttpClient client(std::chrono::seconds(20));
  exporter::Exporter ex;
  ex.Client = &client;
  ex.TESKBaseURL = p.host->origin();
  ex.TESKToken = kToken;
  ex.WebhookURL = p.hook->url();
  ex.CameraID = kCamera;
  ex.IncludeSnapshot = snapshots;
  std::stop_source stop;
  const base::Context ctx(stop.get_token());
  exporter::PollResult r =
      ex.PollOnce(ctx, exporter::NewCursor(kCamera, "", p.host->first_time_ms() - 1));
  if (r.err) return r.err->message();
  if (r.next.AfterID != std::to_string(kPassDetections)) return "pass ended at " + r.next.AfterID;
  return {};
}

struct ConnectionCount {
  long host = 0, hook = 0, host_tls = 0, hook_tls = 0, resumed = 0;
};
ConnectionCount Count(const Peers& p) {
  return {p.host->connections(), p.hook->connections(), p.host->handshakes(), p.hook->handshakes(),
          p.host->resumed() + p.hook->resumed()};
}

void SetCounters(benchmark::State& state, const ConnectionCount& a, const ConnectionCount& b) {
  using benchmark::Counter;
  state.counters["tcp_host"] = Counter(static_cast<double>(b.host - a.host), Counter::kAvgIterations);
  state.counters["tcp_hook"] = Counter(static_cast<double>(b.hook - a.hook), Counter::kAvgIterations);
  state.counters["tls_host"] =
      Counter(static_cast<double>(b.host_tls - a.host_tls), Counter::kAvgIterations);
  state.counters["tls_hook"] =
      Counter(static_cast<double>(b.hook_tls - a.hook_tls), Counter::kAvgIterations);
  state.counters["tls_resumed"] =
      Counter(static_cast<double>(b.resumed - a.resumed), Counter::kAvgIterations);
}

// Connections a finished pass leaves are closed by then: the client is gone.
void PassBench(benchmark::State& state, bool https, std::size_t snapshot) {
  const Peers& p = g_world->peers.at(https);
  p.host->SetSnapshotSize(snapshot == 0 ? 16 : snapshot);
  const ConnectionCount before = Count(p);
  for (auto _ : state) {
    if (std::string err = RunPass(p, snapshot > 0); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  SetCounters(state, before, Count(p));
}

void FloorBench(benchmark::State& state, bool https, std::size_t snapshot) {
  const Peers& p = g_world->peers.at(https);
  p.host->SetSnapshotSize(snapshot == 0 ? 16 : snapshot);
  bench::FloorClient floor(g_world->sequences.at({https, snapshot}), https ? g_world->ca_file : "");
  const ConnectionCount before = Count(p);
  for (auto _ : state) {
    if (std::string err = floor.Run(); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  SetCounters(state, before, Count(p));
}

std::string PassName(const char* kind, bool https, std::size_t snapshot) {
  return std::string(kind) + (https ? "/https" : "/http") + (snapshot > 0 ? "/64KiB" : "/none");
}

// ---------------------------------------------------------------------------
// Decode

// A JSON page of detections just under `limit` bytes: `rows` rows whose
// label is padded so that the page fills the limit.
std::string MakePage(std::size_t limit, int rows) {
  auto row = [](int id, const std::string& label) {
    const std::string t = std::to_string(1'700'000'000'000LL + id);
    return "{\"id\":\"" + std::to_string(id) + "\",\"time_ms\":" + t + ",\"playback_ms\":" + t +
           ",\"channel\":1,\"event_type\":\"object\",\"label\":\"" + label +
           "\",\"confidence\":0.87,\"source\":\"edge\",\"snapshot_url\":\"/api/plugin/detections/"
           "gate-1/" + std::to_string(id) + "/snapshot.jpg\"}";
  };
  const std::size_t plain = row(100000, "person").size() + 1;
  const std::size_t share = (limit - 2 - 256) / static_cast<std::size_t>(rows);  // brackets, margin
  // Long labels mix plain text, escapes and multi-byte characters; whole
  // pieces only, so that no escape is cut.
  const std::string filler = "a person at the gate \\u00e9 \xc3\xa9\\n ";
  std::string label = "person";
  while (share > plain && label.size() + filler.size() <= 6 + (share - plain)) label += filler;
  std::string page = "[";
  for (int i = 1; i <= rows; ++i) {
    std::string r = row(i, label);
    if (page.size() + r.size() + 2 > limit) break;
    if (i > 1) page += ',';
    page += r;
  }
  page += ']';
  return page;
}

void DecodeBench(benchmark::State& state, int rows) {
  const std::string page = MakePage(exporter::maxDetectionPageBytes, rows);
  std::size_t peak = 0, decoded = 0;
  for (auto _ : state) {
    bench::heap::Begin();
    base::Result<std::vector<exporter::Detection>> d = exporter::decodeDetections(page);
    if (!d) {
      bench::heap::End();
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    decoded = d->size();
    benchmark::DoNotOptimize(d);
    d = std::vector<exporter::Detection>();
    peak = std::max(peak, bench::heap::End());
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["rows"] = static_cast<double>(decoded);
  state.counters["peak_heap"] = static_cast<double>(peak);
}

// ---------------------------------------------------------------------------
// Process scenarios

template <typename Pred>
bool WaitFor(Pred done, milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

std::map<std::string, std::string> ServiceEnv(const Peers& p, const std::string& state_dir,
                                              bool https) {
  std::map<std::string, std::string> env{{"TESK_BASE_URL", p.host->origin()},
                                         {"TESK_API_TOKEN", kToken},
                                         {"WEBHOOK_URL", p.hook->url()},
                                         {"CAMERA_ID", kCamera},
                                         {"TESK_PLUGIN_STATE_DIR", state_dir}};
  if (https) env["SSL_CERT_FILE"] = g_world->ca_file;
  for (const auto& [k, v] : g_world->opt.service_env) env[k] = v;
  return env;
}

std::string LogTail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

void DumpSmaps(const bench::ServiceProcess& svc, const std::string& name) {
  if (g_world->opt.dump_smaps.empty()) return;
  std::ifstream in("/proc/" + std::to_string(svc.pid()) + "/smaps");
  std::ofstream out(g_world->opt.dump_smaps + "/" + name + ".smaps");
  out << in.rdbuf();
}

// The median of a few samples a little apart: a heartbeat may be under way
// at any one of them.
bench::ProcMemory IdleMemory(const bench::ServiceProcess& svc) {
  std::vector<double> dirty, rss;
  bench::ProcMemory m;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(300));
    m = svc.Memory();
    dirty.push_back(static_cast<double>(m.private_dirty_kib));
    rss.push_back(static_cast<double>(m.rss_kib));
  }
  m.private_dirty_kib = static_cast<long>(Median(dirty));
  m.rss_kib = static_cast<long>(Median(rss));
  return m;
}

struct MemoryFigures {
  bench::ProcMemory idle;
  bench::ProcMemory after_big;  // hwm: the peak of the 8 MiB pass
  std::string error;
};

// `trust_file`: SSL_CERT_FILE for HTTPS; empty: the run's trust store.
MemoryFigures MeasureMemory(bool https, bool smoke, const std::string& trust_file = "") {
  MemoryFigures out;
  bench::TempDir dir;
  const bench::TlsFiles* tls = https ? &g_world->tls : nullptr;
  Peers p{std::make_unique<bench::BenchHost>(kCamera, tls),
          std::make_unique<bench::BenchWebhook>(tls)};
  p.host->SetSnapshotSize(64 * 1024);
  auto env = ServiceEnv(p, dir.path(), https);
  if (https && !trust_file.empty()) env["SSL_CERT_FILE"] = trust_file;
  env["INCLUDE_SNAPSHOT"] = "true";
  env["POLL_SECONDS"] = "1";
  const std::string log = dir.path() + "/stderr.log";
  bench::ServiceProcess svc(g_world->opt.pelorin, env, log);

  const int per_pass = smoke ? 10 : 100;
  long delivered = 0;
  for (int pass = 0; pass < 3; ++pass) {
    p.host->AddDetections(per_pass, NowMs());
    delivered += per_pass;
    if (!WaitFor([&] { return p.hook->deliveries() >= delivered; }, milliseconds(60000))) {
      out.error = "deliveries did not arrive: " + LogTail(log);
      return out;
    }
  }
  // Idle: two passes that found nothing, and a heartbeat after them.
  const long pages = p.host->page_requests();
  WaitFor([&] { return p.host->page_requests() >= pages + 2; }, milliseconds(10000));
  out.idle = IdleMemory(svc);
  DumpSmaps(svc, std::string(https ? "https" : "http") + "-idle");

  p.host->SetSnapshotSize(exporter::maxEvidenceBytes);
  p.host->AddDetections(3, NowMs());
  delivered += 3;
  if (!WaitFor([&] { return p.hook->deliveries() >= delivered; }, milliseconds(60000))) {
    out.error = "8 MiB deliveries did not arrive: " + LogTail(log);
    return out;
  }
  const long pages_after = p.host->page_requests();
  WaitFor([&] { return p.host->page_requests() >= pages_after + 2; }, milliseconds(10000));
  const long hwm = svc.Memory().hwm_kib;
  out.after_big = IdleMemory(svc);
  out.after_big.hwm_kib = hwm;
  DumpSmaps(svc, std::string(https ? "https" : "http") + "-after-8MiB");
  return out;
}

struct IdleFigures {
  double seconds = 0;
  double stat_ms = NAN;
  double sched_ms = NAN;
  bench::ProcMemory memory;
  std::string error;
};

IdleFigures MeasureIdle(bool https, int seconds) {
  IdleFigures out;
  bench::TempDir dir;
  const bench::TlsFiles* tls = https ? &g_world->tls : nullptr;
  Peers p{std::make_unique<bench::BenchHost>(kCamera, tls),
          std::make_unique<bench::BenchWebhook>(tls)};
  const std::string log = dir.path() + "/stderr.log";
  bench::ServiceProcess svc(g_world->opt.pelorin, ServiceEnv(p, dir.path(), https), log);
  if (!WaitFor([&] { return p.host->page_requests() >= 1 && p.host->heartbeats() >= 1; },
               milliseconds(10000))) {
    out.error = "the service did not start polling: " + LogTail(log);
    return out;
  }
  std::this_thread::sleep_for(milliseconds(500));
  const auto stat0 = svc.CpuTimeStat();
  const auto sched0 = svc.CpuTimeSched();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto stat1 = svc.CpuTimeStat();
  const auto sched1 = svc.CpuTimeSched();
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.stat_ms = std::chrono::duration<double, std::milli>(stat1 - stat0).count();
  out.sched_ms = std::chrono::duration<double, std::milli>(sched1 - sched0).count();
  out.memory = svc.Memory();
  if (!svc.running() || ::kill(svc.pid(), 0) != 0) out.error = "the service ended: " + LogTail(log);
  return out;
}

struct StopFigures {
  std::vector<double> ms;
  std::string error;
};

StopFigures MeasureStop(bool https, int runs) {
  StopFigures out;
  const bench::TlsFiles* tls = https ? &g_world->tls : nullptr;
  Peers p{std::make_unique<bench::BenchHost>(kCamera, tls),
          std::make_unique<bench::BenchWebhook>(tls)};
  p.host->AddDetections(1, NowMs());
  for (int i = 0; i < runs; ++i) {
    bench::TempDir dir;
    const std::string log = dir.path() + "/stderr.log";
    p.hook->SetHang(true);
    const long arrived = p.hook->arrived();
    bench::ServiceProcess svc(g_world->opt.pelorin, ServiceEnv(p, dir.path(), https), log);
    if (!WaitFor([&] { return p.hook->arrived() > arrived; }, milliseconds(10000))) {
      out.error = "the webhook post did not arrive: " + LogTail(log);
      p.hook->SetHang(false);
      return out;
    }
    // Let the post settle into its wait for the answer.
    std::this_thread::sleep_for(milliseconds(200));
    const auto t0 = Clock::now();
    ::kill(svc.pid(), SIGTERM);
    const int status = svc.Wait();
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    p.hook->SetHang(false);
    if (status != 0) {
      out.error = "exit status " + std::to_string(status) + ": " + LogTail(log);
      return out;
    }
  }
  return out;
}

// Peers for running the service by hand (under a profiler): prints the
// environment to start it with, then adds `n` detections with snapshots of
// `bytes` for every line "n bytes" read from standard input.
int Serve(bool https) {
  const bench::TlsFiles* tls = https ? &g_world->tls : nullptr;
  Peers p{std::make_unique<bench::BenchHost>(kCamera, tls),
          std::make_unique<bench::BenchWebhook>(tls)};
  std::printf("TESK_BASE_URL=%s TESK_API_TOKEN=%s WEBHOOK_URL=%s CAMERA_ID=%s%s%s\n",
              p.host->origin().c_str(), kToken, p.hook->url().c_str(), kCamera,
              https ? " SSL_CERT_FILE=" : "", https ? g_world->ca_file.c_str() : "");
  std::fflush(stdout);
  long n = 0, bytes = 0;
  while (std::scanf("%ld %ld", &n, &bytes) == 2) {
    p.host->SetSnapshotSize(static_cast<std::size_t>(bytes));
    p.host->AddDetections(static_cast<int>(n), NowMs());
    std::fprintf(stderr, "added %ld; delivered so far %ld\n", n, p.hook->deliveries());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Table

std::string Fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}
std::string Mib(double kib) { return Fmt("%.1f MiB", kib / 1024.0); }
std::string Kib(double kib) {
  std::string digits = Fmt("%.0f", kib);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits + " KiB";
}

struct Row {
  std::string n, measure, value, target, met;
};

std::string Verdict(bool ok) { return ok ? "yes" : "NO"; }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

void PassRows(std::vector<Row>& rows, const std::string& n, bool https, std::size_t snap) {
  const std::string scheme = https ? "HTTPS" : "HTTP";
  const std::string what = snap > 0 ? ", 64 KiB snapshots" : "";
  auto pass = g_results.find(PassName("pass", https, snap));
  auto floor = g_results.find(PassName("floor", https, snap));
  if (pass == g_results.end() || floor == g_results.end()) {
    rows.push_back({n, "pass " + scheme + what, "not measured", "", ""});
    return;
  }
  const double pm = Median(pass->second.ms), fm = Median(floor->second.ms);
  const double ratio = pm / fm;
  rows.push_back({n, "pass of 1,000 over " + scheme + what + ": pass / floor (median)",
                  Fmt("%.1f ms", pm) + " / " + Fmt("%.1f ms", fm) + " = " + Fmt("%.2f x", ratio),
                  "<= 1.20 x", Verdict(ratio <= 1.2)});
  const double pc = Median(pass->second.cpu_ms), fc = Median(floor->second.cpu_ms);
  rows.push_back({n, "client thread CPU per pass (" + scheme + what + "): pass / floor (median)",
                  Fmt("%.1f ms", pc) + " / " + Fmt("%.1f ms", fc) + " = " + Fmt("%.2f x", pc / fc),
                  "", ""});
  auto& c = pass->second.counters;
  std::string conn = Fmt("TCP host %.0f", c["tcp_host"]) + Fmt(", webhook %.0f", c["tcp_hook"]);
  bool ok = c["tcp_host"] == 1 && c["tcp_hook"] == 1;
  if (https) {
    conn += Fmt("; TLS host %.0f", c["tls_host"]) + Fmt(", webhook %.0f", c["tls_hook"]);
    ok = ok && c["tls_host"] == 1 && c["tls_hook"] == 1;
  }
  rows.push_back({n, "connections opened by one pass (" + scheme + what + ")", conn,
                  https ? "1 TCP + 1 TLS per peer" : "1 TCP per peer", Verdict(ok)});
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf("| # | Measure | Value | Target | Met |\n|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %s | %s | %s | %s |\n", r.n.c_str(), r.measure.c_str(), r.value.c_str(),
                r.target.c_str(), r.met.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  World world;
  g_world = &world;
  std::vector<char*> gb_args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--smoke") {
      world.opt.smoke = true;
    } else if (a.rfind("--dump-smaps=", 0) == 0) {
      world.opt.dump_smaps = a.substr(13);
    } else if (a.rfind("--service-env=", 0) == 0 && a.find('=', 14) != std::string::npos) {
      const std::size_t eq = a.find('=', 14);
      world.opt.service_env[a.substr(14, eq - 14)] = a.substr(eq + 1);
    } else if (a == "--serve") {
      world.opt.serve = true;
    } else if (a == "--in-process-only") {
      world.opt.in_process_only = true;
    } else if (a.rfind("--idle-seconds=", 0) == 0) {
      world.opt.idle_seconds = std::atoi(a.c_str() + 15);
    } else if (a.rfind("--tls-dir=", 0) == 0) {
      world.opt.tls_dir = a.substr(10);
    } else if (a.rfind("--pelorin=", 0) == 0) {
      world.opt.pelorin = a.substr(10);
    } else if (a.rfind("--benchmark_", 0) == 0) {
      gb_args.push_back(argv[i]);
    } else {
      std::fprintf(stderr, "pelorin_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  const Options& opt = world.opt;
  const bool with_tls = !opt.tls_dir.empty();
  if (with_tls) {
    world.tls = {opt.tls_dir + "/server.pem", opt.tls_dir + "/server.key"};
    // trust.pem, when there, is the system's bundle plus the test CA: a
    // trust store as large as a deployment's.
    world.ca_file = opt.tls_dir + (std::ifstream(opt.tls_dir + "/trust.pem") ? "/trust.pem" : "/ca.pem");
    world.ca_only = opt.tls_dir + "/ca.pem";
    // The service's client reads the trust store from here.
    ::setenv("SSL_CERT_FILE", world.ca_file.c_str(), 1);
  }
  if (opt.serve) return Serve(with_tls);
  const std::string load_start = LoadAverage();

  // Peers for the in-process passes, 1,000 detections each.
  for (bool https : {false, true}) {
    if (https && !with_tls) continue;
    const bench::TlsFiles* tls = https ? &world.tls : nullptr;
    Peers p{std::make_unique<bench::BenchHost>(kCamera, tls, &world.recorder),
            std::make_unique<bench::BenchWebhook>(tls, &world.recorder)};
    p.host->AddDetections(kPassDetections, 1'700'000'000'000LL);
    world.peers.emplace(https, std::move(p));
  }
  // One recorded pass per scenario: the floor's request sequence, and a
  // warm-up of both peers.
  for (auto& [https, p] : world.peers) {
    for (std::size_t snap : {std::size_t{0}, std::size_t{64 * 1024}}) {
      p.host->SetSnapshotSize(snap == 0 ? 16 : snap);
      world.recorder.Start();
      const std::string err = RunPass(p, snap > 0);
      std::vector<bench::RecordedRequest> seq = world.recorder.Stop();
      if (!err.empty()) {
        std::fprintf(stderr, "pelorin_bench: warm-up pass failed: %s\n", err.c_str());
        return 1;
      }
      world.sequences[{https, snap}] = std::move(seq);
    }
  }

  const int iterations = opt.smoke ? 1 : 3;
  const int repetitions = opt.smoke ? 1 : 15;
  for (auto& [https, p] : world.peers) {
    for (std::size_t snap : {std::size_t{0}, std::size_t{64 * 1024}}) {
      const bool h = https;
      benchmark::RegisterBenchmark(PassName("pass", h, snap).c_str(),
                                   [h, snap](benchmark::State& s) { PassBench(s, h, snap); })
          ->Iterations(iterations)
          ->Repetitions(repetitions)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(PassName("floor", h, snap).c_str(),
                                   [h, snap](benchmark::State& s) { FloorBench(s, h, snap); })
          ->Iterations(iterations)
          ->Repetitions(repetitions)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  const int decode_iterations = opt.smoke ? 1 : 5;
  benchmark::RegisterBenchmark("decode/100rows", [](benchmark::State& s) { DecodeBench(s, 100); })
      ->Iterations(decode_iterations)
      ->Repetitions(repetitions)
      ->Unit(benchmark::kMillisecond);
  // The most rows a page may hold, each padded to fill the page.
  benchmark::RegisterBenchmark("decode/10000rows", [](benchmark::State& s) { DecodeBench(s, 10'000); })
      ->Iterations(decode_iterations)
      ->Repetitions(repetitions)
      ->Unit(benchmark::kMillisecond);

  std::string interleave = "--benchmark_enable_random_interleaving=true";
  gb_args.insert(gb_args.begin() + 1, interleave.data());
  int gb_argc = static_cast<int>(gb_args.size());
  benchmark::Initialize(&gb_argc, gb_args.data());
  CaptureReporter reporter;
  std::fprintf(stderr, "in-process scenarios (%d repetitions of %d passes)\n", repetitions,
               iterations);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  world.peers.clear();

  std::fprintf(stderr, "process scenarios\n");
  std::vector<Row> rows;
  PassRows(rows, "1", false, 0);
  if (with_tls) PassRows(rows, "1", true, 0);
  PassRows(rows, "2", false, 64 * 1024);
  if (with_tls) PassRows(rows, "2", true, 64 * 1024);

  bool failed = reporter.failed();
  struct MemoryRun {
    bool https;
    std::string trust, label;
  };
  std::vector<MemoryRun> memory_runs{{false, "", "HTTP"}};
  if (with_tls) {
    const bool bundle = world.ca_file != world.ca_only;
    memory_runs.push_back(
        {true, world.ca_file, bundle ? "HTTPS, system CA bundle + test CA" : "HTTPS, test CA"});
    if (bundle) memory_runs.push_back({true, world.ca_only, "HTTPS, test CA only"});
  }
  for (const MemoryRun& run : memory_runs) {
    if (opt.in_process_only) break;
    MemoryFigures m = MeasureMemory(run.https, opt.smoke, run.trust);
    if (!m.error.empty()) {
      std::fprintf(stderr, "memory (%s): %s\n", run.label.c_str(), m.error.c_str());
      failed = true;
      continue;
    }
    rows.push_back({"3", "idle Private_Dirty after 3 passes with 64 KiB snapshots (" + run.label + ")",
                    Kib(static_cast<double>(m.idle.private_dirty_kib)), "<= 2,048 KiB",
                    Verdict(m.idle.private_dirty_kib <= 2048)});
    const double growth = static_cast<double>(m.after_big.hwm_kib - m.idle.rss_kib);
    rows.push_back({"3", "peak RSS (VmHWM) in a pass of 8 MiB snapshots vs idle RSS (" + run.label + ")",
                    Mib(static_cast<double>(m.after_big.hwm_kib)) + " = idle " +
                        Mib(static_cast<double>(m.idle.rss_kib)) + " + " + Mib(growth),
                    "<= idle + 24 MiB", Verdict(growth <= 24 * 1024)});
    rows.push_back({"3", "Private_Dirty / RSS when idle after the 8 MiB pass (" + run.label + ")",
                    Kib(static_cast<double>(m.after_big.private_dirty_kib)) + " / " +
                        Mib(static_cast<double>(m.after_big.rss_kib)),
                    "", ""});
  }
  for (bool https : {false, true}) {
    if ((https && !with_tls) || opt.in_process_only) continue;
    const std::string scheme = https ? "HTTPS" : "HTTP";
    StopFigures s = MeasureStop(https, opt.smoke ? 1 : 5);
    if (!s.error.empty()) {
      std::fprintf(stderr, "stop (%s): %s\n", scheme.c_str(), s.error.c_str());
      failed = true;
      continue;
    }
    const double worst = *std::max_element(s.ms.begin(), s.ms.end());
    rows.push_back({"6", "stop latency, SIGTERM to exit while a webhook post hangs (" + scheme + ")",
                    Fmt("median %.1f ms", Median(s.ms)) + Fmt(", worst %.1f ms", worst) +
                        Fmt(" of %.0f", static_cast<double>(s.ms.size())),
                    "< 100 ms", Verdict(worst < 100)});
  }
  for (const char* name : {"decode/100rows", "decode/10000rows"}) {
    auto it = g_results.find(name);
    if (it == g_results.end()) continue;
    auto& c = it->second.counters;
    rows.push_back({"4",
                    Fmt("decodeDetections of a %.2f MiB page", c["page_bytes"] / 1048576.0) +
                        Fmt(" (%.0f rows)", c["rows"]),
                    Fmt("%.1f ms", Median(it->second.ms)) +
                        Fmt(", peak heap %.1f MiB", c["peak_heap"] / 1048576.0),
                    "", ""});
  }
  for (bool https : {false, true}) {
    if ((https && !with_tls) || opt.in_process_only) continue;
    const std::string scheme = https ? "HTTPS" : "HTTP";
    IdleFigures idle = MeasureIdle(https, opt.idle_seconds);
    if (!idle.error.empty()) {
      std::fprintf(stderr, "idle (%s): %s\n", scheme.c_str(), idle.error.c_str());
      failed = true;
      continue;
    }
    const double share = idle.stat_ms / (idle.seconds * 1000.0) * 100.0;
    const double precise = idle.sched_ms / (idle.seconds * 1000.0) * 100.0;
    rows.push_back({"5",
                    Fmt("idle CPU over %.0f s, default intervals (", idle.seconds) + scheme + ")",
                    Fmt("%.0f ms", idle.stat_ms) + Fmt(" = %.3f %%", share) +
                        Fmt(" of a core (schedstat %.1f ms", idle.sched_ms) +
                        Fmt(" = %.3f %%)", precise),
                    "< 0.1 %", Verdict(share < 0.1 && precise < 0.1)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.n < b.n; });

  struct utsname u {};
  ::uname(&u);
  std::printf("\npelorin benchmarks%s: %s, %ld cores, Linux %s; load average %s at start, %s at end\n\n",
              opt.smoke ? " (smoke: figures not meaningful)" : "", CpuModel().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN), u.release, load_start.c_str(), LoadAverage().c_str());
  PrintTable(rows);
  return failed ? 1 : 0;
}
