// pelorin's benchmarks: one run measures every figure of the performance
// table and prints it.
//
//   pelorin_bench [--smoke] [--in-process-only] [--idle-seconds=N] [--tls-dir=DIR]
//                 [--pelorin=PATH] [--dump-smaps=DIR] [--service-env=NAME=VALUE]...
//                 [--options] [--benchmark_...]
//   pelorin_bench --serve [--tls-dir=DIR]   peers only, for running the service by hand
//   pelorin_bench --nginx-only --tls-dir=DIR  only the pass and floor against nginx
//
// In-process scenarios (Google Benchmark, repetitions interleaved at random
// so that a change of machine load hits pass and floor alike):
//   pass/floor  one PollOnce pass of 1,000 kept detections (10 pages of 100)
//               and the floor, the same request sequence sent by plain
//               libcurl over one kept-alive connection per peer; over HTTP
//               and HTTPS, without and with 64 KiB snapshots; and over HTTPS
//               with 64 KiB snapshots against nginx (bench/nginx_pass.h);
//   decode      exporter::DecodeDetections of a page near the 4 MiB limit.
// Process scenarios (the built service binary against loopback peers):
//   memory      idle Private_Dirty after a few passes, peak RSS (VmHWM)
//               during a pass delivering 8 MiB snapshots;
//   idle        CPU time over an idle period with the default intervals;
//   stop        SIGTERM to exit while a webhook post hangs.
// --options turns every opt-in extra on, in the passes and in the service.
// --tls-dir holds ca.pem (the test CA), server.pem and server.key, and may
// hold trust.pem, the clients' trust store (scripts/bench.sh makes it the
// system's CA bundle plus the test CA); without --tls-dir the HTTPS rows are
// left out. Missed targets are reported in the table, never as a failure:
// the exit status is 1 only when a scenario could not run.
#include <benchmark/benchmark.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_peers.h"
#include "bench/in_process.h"
#include "bench/nginx_pass.h"
#include "bench/nginx_peers.h"
#include "bench/service_scenarios.h"
#include "bench/world.h"
#include "testing/file_text.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"

namespace {

using namespace bench;

// ---------------------------------------------------------------------------
// Results

struct Figures {
  std::vector<double> ms;      // per repetition, real time per iteration
  std::vector<double> cpu_ms;  // per repetition, the benchmark thread's CPU time per iteration
  std::map<std::string, double> counters;  // of the last repetition
};
std::map<std::string, Figures> g_results;

double Best(const std::vector<double>& v) {
  return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}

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
        std::fprintf(stderr, "%s failed: %s\n", r.benchmark_name().c_str(),
                     r.error_message.c_str());
        failed_ = true;
        continue;
      }
      Figures& f = g_results[r.run_name.function_name];
      const double ms = r.real_accumulated_time * 1e3 / static_cast<double>(r.iterations);
      f.ms.push_back(ms);
      f.cpu_ms.push_back(r.cpu_accumulated_time * 1e3 / static_cast<double>(r.iterations));
      for (const auto& [name, c] : r.counters) f.counters[name] = c.value;
      std::fprintf(stderr, "  %-28s %9.2f ms  (CPU %.2f ms)\n", r.run_name.function_name.c_str(),
                   ms, f.cpu_ms.back());
    }
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// ---------------------------------------------------------------------------
// Table

std::string Fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}
std::string Mib(double kib) { return Fmt("%.1f MiB", kib / 1024.0); }
// "2,048 KiB"
std::string Kib(double kib) {
  const std::string digits = Fmt("%.0f", kib);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') out += ',';
    out += digits[i];
  }
  out += " KiB";
  return out;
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
  // The best repetition of each: on a shared machine whose speed changes
  // from one second to the next, the least disturbed figure.
  const double pm = Best(pass->second.ms), fm = Best(floor->second.ms);
  const double ratio = pm / fm;
  rows.push_back({n,
                  "pass of 1,000 over " + scheme + what + ": pass / floor (best of " +
                      std::to_string(pass->second.ms.size()) + "; medians)",
                  Fmt("%.1f ms", pm) + " / " + Fmt("%.1f ms", fm) + " = " + Fmt("%.2f x", ratio) +
                      Fmt(" (%.1f", Median(pass->second.ms)) +
                      Fmt(" / %.1f ms)", Median(floor->second.ms)),
                  "<= 1.20 x", Verdict(ratio <= 1.2)});
  const double pc = Best(pass->second.cpu_ms), fc = Best(floor->second.cpu_ms);
  rows.push_back({n, "client thread CPU per pass (" + scheme + what + "): pass / floor (best)",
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

void NginxRows(std::vector<Row>& rows, const std::string& n) {
  auto pass = g_results.find(NginxPassName("pass"));
  auto floor = g_results.find(NginxPassName("floor"));
  const std::string what = "pass of 1,000 over HTTPS, 64 KiB snapshots, against nginx";
  if (pass == g_results.end() || floor == g_results.end()) {
    rows.push_back({n, what, "not measured", "", ""});
    return;
  }
  const double pm = Best(pass->second.ms), fm = Best(floor->second.ms);
  rows.push_back(
      {n, what + ": pass / floor (best of " + std::to_string(pass->second.ms.size()) + "; medians)",
       Fmt("%.1f ms", pm) + " / " + Fmt("%.1f ms", fm) + " = " + Fmt("%.2f x", pm / fm) +
           Fmt(" (%.1f", Median(pass->second.ms)) + Fmt(" / %.1f ms)", Median(floor->second.ms)),
       "<= 1.20 x", Verdict(pm / fm <= 1.2)});
  const double pc = Best(pass->second.cpu_ms), fc = Best(floor->second.cpu_ms);
  rows.push_back({n, "client thread CPU per pass against nginx: pass / floor (best)",
                  Fmt("%.1f ms", pc) + " / " + Fmt("%.1f ms", fc) + " = " + Fmt("%.2f x", pc / fc),
                  "", ""});
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf("| # | Measure | Value | Target | Met |\n|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %s | %s | %s | %s |\n", r.n.c_str(), r.measure.c_str(), r.value.c_str(),
                r.target.c_str(), r.met.c_str());
  }
}

// What confinement costs, measured confined and with PELORIN_NO_CONFINEMENT=1
// in one run: idle private memory after three passes of 64 KiB snapshots for
// each trust store, the two alternating, and the start-up time (row 8's
// measure).
int ConfinementCost(World& world, bool with_tls) {
  const std::string load_start = LoadAverage();
  const int rounds = world.opt.smoke ? 1 : 5;
  struct Variant {
    bool https;
    std::string trust, label, trust_dir = "";
  };
  std::vector<Variant> variants{{false, "", "HTTP"}};
  if (with_tls) {
    variants.push_back({true, world.ca_only, "HTTPS, test CA only"});
    variants.push_back({true, "", "HTTPS, system certificate directory + test CA directory",
                        world.opt.tls_dir + "/ca.d"});
  }
  std::printf("| Measure | confined | `PELORIN_NO_CONFINEMENT=1` |\n|---|---|---|\n");
  bool failed = false;
  for (const Variant& v : variants) {
    std::vector<double> kib[2];  // by confined
    for (int round = 0; round < rounds; ++round) {
      for (const bool confined : {round % 2 == 0, round % 2 != 0}) {
        if (confined) {
          world.opt.service_env.erase("PELORIN_NO_CONFINEMENT");
        } else {
          world.opt.service_env["PELORIN_NO_CONFINEMENT"] = "1";
        }
        const MemoryFigures m = MeasureMemory(world, v.https, v.trust, v.trust_dir);
        if (!m.error.empty()) {
          std::fprintf(stderr, "memory (%s): %s\n", v.label.c_str(), m.error.c_str());
          failed = true;
          continue;
        }
        kib[confined ? 1 : 0].push_back(static_cast<double>(m.idle.private_dirty_kib));
      }
    }
    world.opt.service_env.erase("PELORIN_NO_CONFINEMENT");
    auto figure = [](const std::vector<double>& k) {
      if (k.empty()) return std::string("n/a");
      return Kib(Median(k)) + " (" + Kib(Best(k)) + " to " +
             Kib(*std::max_element(k.begin(), k.end())) + ")";
    };
    std::printf(
        "| idle Private_Dirty after 3 passes with 64 KiB snapshots, %s: median of %d "
        "(lowest to highest) | %s | %s |\n",
        v.label.c_str(), rounds, figure(kib[1]).c_str(), figure(kib[0]).c_str());
    std::fflush(stdout);
  }
  for (bool https : {false, true}) {
    if (https && !with_tls) continue;
    const std::string label =
        https ? "HTTPS, system certificate directory + test CA directory" : "HTTP";
    StartupFigures f = MeasureStartup(world, https, https ? world.opt.tls_dir + "/ca.d" : "",
                                      world.opt.smoke ? 1 : 21);
    if (!f.error.empty()) {
      std::fprintf(stderr, "start-up (%s): %s\n", label.c_str(), f.error.c_str());
      failed = true;
      continue;
    }
    std::printf(
        "| start-up, start to the first page request, %s: median of %.0f (best) | %s | %s |\n",
        label.c_str(), static_cast<double>(f.confined_ms.size()),
        (Fmt("%.1f ms", Median(f.confined_ms)) + Fmt(" (%.1f)", Best(f.confined_ms))).c_str(),
        (Fmt("%.1f ms", Median(f.unconfined_ms)) + Fmt(" (%.1f)", Best(f.unconfined_ms))).c_str());
    std::fflush(stdout);
  }
  std::printf("\nload average %s at start, %s at end\n", load_start.c_str(), LoadAverage().c_str());
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  World world;
  world.opt.pelorin = PELORIN_BINARY;
  std::vector<char*> gb_args{argv[0]};
  bool options = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--smoke") {
      world.opt.smoke = true;
    } else if (a.rfind("--dump-smaps=", 0) == 0) {
      world.opt.dump_smaps = a.substr(13);
    } else if (a.rfind("--service-env=", 0) == 0 && a.find('=', 14) != std::string::npos) {
      const std::size_t eq = a.find('=', 14);
      world.opt.service_env[a.substr(14, eq - 14)] = a.substr(eq + 1);
    } else if (a == "--options") {
      options = true;
    } else if (a == "--serve") {
      world.opt.serve = true;
    } else if (a == "--nginx-only") {
      world.opt.nginx_only = true;
    } else if (a == "--confinement-only") {
      world.opt.confinement_only = true;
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
    const bool has_trust = std::filesystem::exists(opt.tls_dir + "/trust.pem");
    world.ca_file = opt.tls_dir + (has_trust ? "/trust.pem" : "/ca.pem");
    world.ca_only = opt.tls_dir + "/ca.pem";
    // The service's client reads the trust store from here.
    ::setenv("SSL_CERT_FILE", world.ca_file.c_str(), 1);
  }
  // Every opt-in extra on, in the passes and in the service: Standard
  // Webhooks with a previous secret, a metrics file in the state directory,
  // a client certificate (which the peers do not ask for: curl still loads
  // it into every webhook connection).
  testing_support::TempDir opt_in_dir;
  if (options) {
    auto pki = testing_support::MakeTlsTestCa(opt_in_dir.path());
    if (!pki) {
      std::fprintf(stderr, "pelorin_bench: %s\n", pki.error().message().c_str());
      return 1;
    }
    EnableOptIns(testing_support::ReadFileText(pki->client_pem), opt_in_dir.path());
    world.opt.service_env["WEBHOOK_STANDARD_SECRET"] = "whsec_Y3VycmVudCBrZXkgb2YgMjQgYnl0ZXMh";
    world.opt.service_env["WEBHOOK_PREVIOUS_STANDARD_SECRET"] =
        "whsec_cHJldmlvdXMga2V5IG9mIDI0IGJ5dGVz";
    world.opt.service_env["PELORIN_METRICS_FILE"] = "pelorin.prom";
    world.opt.service_env["WEBHOOK_CLIENT_CERT"] = pki->client_pem;
  }
  if (opt.serve) return Serve(world, with_tls);
  if (opt.confinement_only) return ConfinementCost(world, with_tls);
  const std::string load_start = LoadAverage();

  // Peers for the in-process passes, 1,000 detections each.
  for (bool https : {false, true}) {
    if (https && !with_tls) continue;
    base::Result<Peers> p = StartPeers(PeerTls(world, https), &world.recorder);
    if (!p) {
      std::fprintf(stderr, "pelorin_bench: peers: %s\n", p.error().message().c_str());
      return 1;
    }
    p->AddDetections(kPassDetections, 1'700'000'000'000LL);
    world.peers.emplace(https, std::move(*p));
  }
  // One recorded pass per scenario: the floor's request sequence, and a
  // warm-up of both peers.
  if (std::string err = RecordSequences(world); !err.empty()) {
    std::fprintf(stderr, "pelorin_bench: warm-up pass failed: %s\n", err.c_str());
    return 1;
  }
  const int repetitions = opt.smoke ? 1 : 15;
  const int iterations = opt.smoke ? 1 : 3;
  if (!opt.nginx_only) RegisterInProcess(world, iterations, repetitions, opt.smoke ? 1 : 5);
  bool failed = false;
  if (with_tls) {
    if (std::string err = PrepareNginx(world); !err.empty()) {
      std::fprintf(stderr, "pelorin_bench: nginx: %s\n", err.c_str());
      failed = true;
    } else {
      RegisterNginx(world, iterations, opt.nginx_only && !opt.smoke ? 5 : repetitions);
    }
  }

  std::string interleave = "--benchmark_enable_random_interleaving=true";
  gb_args.insert(gb_args.begin() + 1, interleave.data());
  int gb_argc = static_cast<int>(gb_args.size());
  benchmark::Initialize(&gb_argc, gb_args.data());
  CaptureReporter reporter;
  std::fprintf(stderr, "in-process scenarios (%d repetitions of %d passes)\n", repetitions,
               iterations);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  world.peers.clear();
  world.nginx.reset();

  std::fprintf(stderr, "process scenarios\n");
  std::vector<Row> rows;
  failed = failed || reporter.failed();
  if (opt.nginx_only) {
    NginxRows(rows, "2");
    PrintTable(rows);
    return failed ? 1 : 0;
  }
  PassRows(rows, "1", false, 0);
  if (with_tls) PassRows(rows, "1", true, 0);
  PassRows(rows, "2", false, 64 * 1024);
  if (with_tls) {
    PassRows(rows, "2", true, 64 * 1024);
    NginxRows(rows, "2");
  }

  struct MemoryRun {
    bool https;
    std::string trust, label, trust_dir = "";
  };
  std::vector<MemoryRun> memory_runs{{false, "", "HTTP"}};
  if (with_tls) {
    const bool bundle = world.ca_file != world.ca_only;
    memory_runs.push_back(
        {true, world.ca_file, bundle ? "HTTPS, system CA bundle + test CA" : "HTTPS, test CA"});
    if (bundle) memory_runs.push_back({true, world.ca_only, "HTTPS, test CA only"});
    // What a site runs: the system's certificate directory, the test CA
    // in a hashed directory of its own beside it.
    if (std::filesystem::exists(opt.tls_dir + "/ca.d")) {
      memory_runs.push_back({true, "", "HTTPS, system certificate directory + test CA directory",
                             opt.tls_dir + "/ca.d"});
    }
  }
  for (const MemoryRun& run : memory_runs) {
    if (opt.in_process_only) break;
    MemoryFigures m = MeasureMemory(world, run.https, run.trust, run.trust_dir);
    if (!m.error.empty()) {
      std::fprintf(stderr, "memory (%s): %s\n", run.label.c_str(), m.error.c_str());
      failed = true;
      continue;
    }
    rows.push_back({"3",
                    "idle Private_Dirty after 3 passes with 64 KiB snapshots (" + run.label + ")",
                    Kib(static_cast<double>(m.idle.private_dirty_kib)), "<= 2,048 KiB",
                    Verdict(m.idle.private_dirty_kib <= 2048)});
    const double growth = static_cast<double>(m.after_big.hwm_kib - m.idle.rss_kib);
    rows.push_back({"3",
                    "peak RSS (VmHWM) in a pass of 8 MiB snapshots vs idle RSS (" + run.label + ")",
                    Mib(static_cast<double>(m.after_big.hwm_kib)) + " = idle " +
                        Mib(static_cast<double>(m.idle.rss_kib)) + " + " + Mib(growth),
                    "<= idle + 24 MiB", Verdict(growth <= 24 * 1024)});
    rows.push_back({"3", "Private_Dirty / RSS when idle after the 8 MiB pass (" + run.label + ")",
                    Kib(static_cast<double>(m.after_big.private_dirty_kib)) + " / " +
                        Mib(static_cast<double>(m.after_big.rss_kib)),
                    "", ""});
  }
  if (!opt.in_process_only) {
    const int passes = opt.smoke ? 2 : 100;
    for (const HostilePageFigures& h : MeasureHostilePages(world, passes)) {
      if (!h.error.empty()) {
        std::fprintf(stderr, "hostile page (%s): %s\n", h.name.c_str(), h.error.c_str());
        failed = true;
        continue;
      }
      const double idle = static_cast<double>(h.idle.rss_kib);
      const double peak = static_cast<double>(h.peak_kib) - idle;
      const double after = static_cast<double>(h.after_kib) - idle;
      const double most = static_cast<double>(h.max_between_kib) - idle;
      rows.push_back({"7",
                      "hostile " + h.name + Fmt(": peak RSS over %.0f passes", h.passes) +
                          "; RSS between passes after the last (largest) vs idle RSS; outcome `" +
                          h.outcome + "`",
                      Mib(static_cast<double>(h.peak_kib)) + " = idle " + Mib(idle) + " + " +
                          Mib(peak) + "; " + Fmt("%+.0f KiB", after) + Fmt(" (%+.0f KiB)", most),
                      Fmt("<= idle + %.0f MiB; within 1 MiB", static_cast<double>(h.budget_mib)),
                      Verdict(peak <= h.budget_mib * 1024.0 && std::abs(after) <= 1024)});
    }
  }
  for (bool https : {false, true}) {
    if ((https && !with_tls) || opt.in_process_only) continue;
    const std::string scheme = https ? "HTTPS" : "HTTP";
    StopFigures s = MeasureStop(world, https, opt.smoke ? 1 : 5);
    if (!s.error.empty()) {
      std::fprintf(stderr, "stop (%s): %s\n", scheme.c_str(), s.error.c_str());
      failed = true;
      continue;
    }
    const double worst = *std::max_element(s.ms.begin(), s.ms.end());
    rows.push_back({"6",
                    "stop latency, SIGTERM to exit while a webhook post hangs (" + scheme + ")",
                    Fmt("median %.1f ms", Median(s.ms)) + Fmt(", worst %.1f ms", worst) +
                        Fmt(" of %.0f", static_cast<double>(s.ms.size())),
                    "< 100 ms", Verdict(worst < 100)});
  }
  for (bool https : {false, true}) {
    if ((https && !with_tls) || opt.in_process_only) continue;
    const std::string trust_dir = https ? opt.tls_dir + "/ca.d" : "";
    const std::string label =
        https ? "HTTPS, system certificate directory + test CA directory" : "HTTP";
    StartupFigures f = MeasureStartup(world, https, trust_dir, opt.smoke ? 1 : 21);
    if (!f.error.empty()) {
      std::fprintf(stderr, "start-up (%s): %s\n", label.c_str(), f.error.c_str());
      failed = true;
      continue;
    }
    rows.push_back(
        {"8",
         "start-up, start to the first page request (" + label +
             Fmt("): confined / unconfined (medians of %.0f; best)",
                 static_cast<double>(f.confined_ms.size())),
         Fmt("%.1f ms", Median(f.confined_ms)) + Fmt(" / %.1f ms", Median(f.unconfined_ms)) +
             Fmt(" (%.1f", Best(f.confined_ms)) + Fmt(" / %.1f ms)", Best(f.unconfined_ms)),
         "", ""});
  }
  for (const char* name : {"decode/100rows", "decode/10000rows"}) {
    auto it = g_results.find(name);
    if (it == g_results.end()) continue;
    auto& c = it->second.counters;
    rows.push_back(
        {"4",
         Fmt("DecodeDetections of a %.2f MiB page", c["page_bytes"] / 1048576.0) +
             Fmt(" (%.0f rows): time (best; median), heap peak beyond the text", c["rows"]),
         Fmt("%.1f ms", Best(it->second.ms)) + Fmt(" (%.1f ms)", Median(it->second.ms)) +
             Fmt(", %.1f MiB", c["peak_heap"] / 1048576.0),
         "", ""});
  }
  for (bool https : {false, true}) {
    if ((https && !with_tls) || opt.in_process_only) continue;
    const std::string scheme = https ? "HTTPS" : "HTTP";
    IdleFigures idle = MeasureIdle(world, https, opt.idle_seconds);
    if (!idle.error.empty()) {
      std::fprintf(stderr, "idle (%s): %s\n", scheme.c_str(), idle.error.c_str());
      failed = true;
      continue;
    }
    const double share = idle.stat_ms / (idle.seconds * 1000.0) * 100.0;
    const double precise = idle.sched_ms / (idle.seconds * 1000.0) * 100.0;
    rows.push_back(
        {"5", Fmt("idle CPU over %.0f s, default intervals (", idle.seconds) + scheme + ")",
         Fmt("%.0f ms", idle.stat_ms) + Fmt(" = %.3f %%", share) +
             Fmt(" of a core (schedstat %.1f ms", idle.sched_ms) + Fmt(" = %.3f %%)", precise),
         "< 0.1 %", Verdict(share < 0.1 && precise < 0.1)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.n < b.n; });

  struct utsname u{};
  ::uname(&u);
  std::printf(
      "\npelorin benchmarks%s: %s, %ld cores, Linux %s; load average %s at start, %s at end\n\n",
      opt.smoke ? " (smoke: figures not meaningful)" : "", CpuModel().c_str(),
      ::sysconf(_SC_NPROCESSORS_ONLN), u.release, load_start.c_str(), LoadAverage().c_str());
  PrintTable(rows);
  return failed ? 1 : 0;
}
