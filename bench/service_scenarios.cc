/*
 * Runs the service binary against local peers, a host it polls and a webhook it posts to, and
 * measures memory, idle CPU time, stop time, startup time and the effect of hostile pages. The
 * measurements share one course: start the peers, build the environment with ServiceEnv, launch
 * the service with its log in a TempDir, wait on the peers' counters, then read the figures.
 * Failures are reported in the result's error field, often with the end of the log, so a caller
 * must check it before using the numbers. The ServiceProcess used here is the one from
 * testing_support, whose Wait takes a time bound and returns an optional. Serve is the exception:
 * it starts only the peers and takes its orders from standard input.
 */
#include "bench/service_scenarios.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugins/pelorin/internal/exporter/exporter.h"
#include "testing/service_env.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing_support::ProcessOptions;
using testing_support::ServiceProcess;
using testing_support::TempDir;
using testing_support::WaitUntil;

// Bounds a wait for the service's exit: it exits in milliseconds, so only a
// hung process reaches it.
constexpr milliseconds kExitBound{30000};

// Sorts its own copy, so the caller's samples keep their order. An even count averages the middle
// two: {3, 1, 10, 2} gives 2.5. The input must not be empty, or the indexing runs out of range.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::map<std::string, std::string> ServiceEnv(const World& world, const Peers& p,
                                              const std::string& state_dir, bool https) {
  std::map<std::string, std::string> env =
      testing_support::ServiceEnvironment({.host_url = p.host->url(),
                                           .token = kToken,
                                           .webhook_url = p.hook->url(),
                                           .camera = kCamera,
                                           .state_dir = state_dir,
                                           .poll_seconds = ""});
  if (https) env["SSL_CERT_FILE"] = world.ca_file;
  // The options' own variables come last and replace whatever was set above, SSL_CERT_FILE
  // included. Callers that need a fixed value set it on the returned map.
  for (const auto& [k, v] : world.opt.service_env) env[k] = v;
  return env;
}

std::string LogTail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps the last 600 bytes, where the reason for a failure is likeliest to be. A file that
  // cannot be opened gives an empty string.
  return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

void DumpSmaps(const World& world, const ServiceProcess& svc, const std::string& name) {
  if (world.opt.dump_smaps.empty()) return;
  std::ifstream in("/proc/" + std::to_string(svc.pid()) + "/smaps");
  std::ofstream out(world.opt.dump_smaps + "/" + name + ".smaps");
  out << in.rdbuf();
}

// The median of a few samples a little apart: a heartbeat may be under way
// at any one of them.
ProcMemory IdleMemory(const ServiceProcess& svc) {
  // Five samples with four pauses of 300 ms span about 1.2 seconds. One sample caught during a
  // burst of work then cannot move the median far.
  std::vector<double> dirty, rss;
  ProcMemory m;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(300));
    m = svc.Memory();
    dirty.push_back(static_cast<double>(m.private_dirty_kib));
    rss.push_back(static_cast<double>(m.rss_kib));
  }
  // Only these two fields become medians, each taken separately, so they may come from different
  // samples. hwm_kib stays as the last sample read it.
  m.private_dirty_kib = static_cast<long>(Median(dirty));
  m.rss_kib = static_cast<long>(Median(rss));
  return m;
}

}  // namespace

// Measures one service process twice: idle after many small deliveries, then idle again after a
// few of the largest size. Both figures come from the same process, so the difference shows what
// it keeps after the large ones.
MemoryFigures MeasureMemory(const World& world, bool https, const std::string& trust_file,
                            const std::string& trust_dir) {
  const bool smoke = world.opt.smoke;
  MemoryFigures out;
  TempDir dir;
  base::Result<Peers> started = StartPeers(PeerTls(world, https));
  if (!started) {
    out.error = "peers: " + started.error().message();
    return out;
  }
  Peers& p = *started;
  p.SetSnapshotSize(64 * 1024);
  auto env = ServiceEnv(world, p, dir.path(), https);
  if (https && !trust_file.empty()) env["SSL_CERT_FILE"] = trust_file;
  // A trust directory wins over a trust file: SSL_CERT_FILE is removed so that the directory is
  // the only source named in the environment.
  if (https && !trust_dir.empty()) {
    env.erase("SSL_CERT_FILE");
    env["SSL_CERT_DIR"] = trust_dir;
  }
  // Set after ServiceEnv, so these two hold even if the options name the same variables.
  env.insert_or_assign("INCLUDE_SNAPSHOT", std::string("true"));
  env.insert_or_assign("POLL_SECONDS", std::string("1"));
  const std::string log = dir.path() + "/stderr.log";
  ServiceProcess svc(world.opt.pelorin, ProcessOptions{.env = env, .stderr_file = log});

  const int per_pass = smoke ? 10 : 100;
  long delivered = 0;
  // The target is cumulative: 100, 200, then 300 answers, or 10, 20 and 30 in a smoke run. Each
  // batch is added only after the previous ones were answered.
  for (int pass = 0; pass < 3; ++pass) {
    p.AddDetections(per_pass, NowMs());
    delivered += per_pass;
    if (!WaitUntil([&] { return p.hook->answered() >= delivered; }, milliseconds(60000),
                   milliseconds(5))) {
      out.error = "deliveries did not arrive: " + LogTail(log);
      return out;
    }
  }
  // Idle: two passes that found nothing, and a heartbeat after them.
  const long pages = p.host->page_request_count();
  // The result is ignored on purpose of the flow: if two more requests do not come within 10
  // seconds, the memory is measured anyway.
  WaitUntil([&] { return p.host->page_request_count() >= pages + 2; }, milliseconds(10000),
            milliseconds(5));
  out.idle = IdleMemory(svc);
  DumpSmaps(world, svc, std::string(https ? "https" : "http") + "-idle");

  p.SetSnapshotSize(exporter::maxEvidenceBytes);
  p.AddDetections(3, NowMs());
  delivered += 3;
  if (!WaitUntil([&] { return p.hook->answered() >= delivered; }, milliseconds(60000),
                 milliseconds(5))) {
    out.error = "8 MiB deliveries did not arrive: " + LogTail(log);
    return out;
  }
  const long pages_after = p.host->page_request_count();
  WaitUntil([&] { return p.host->page_request_count() >= pages_after + 2; }, milliseconds(10000),
            milliseconds(5));
  // The peak is read before IdleMemory, which takes over a second, and is put back over the later
  // value below. It has not been reset, so it covers the process's whole life up to here, the
  // small deliveries included.
  const long hwm = svc.Memory().hwm_kib;
  out.after_big = IdleMemory(svc);
  out.after_big.hwm_kib = hwm;
  DumpSmaps(world, svc, std::string(https ? "https" : "http") + "-after-8MiB");
  return out;
}

// Takes the CPU time used over a window as the difference of two readings, by two methods side by
// side. The counters run from process start, so a single reading would include the startup work.
IdleFigures MeasureIdle(const World& world, bool https, int seconds) {
  IdleFigures out;
  TempDir dir;
  base::Result<Peers> started = StartPeers(PeerTls(world, https));
  if (!started) {
    out.error = "peers: " + started.error().message();
    return out;
  }
  Peers& p = *started;
  const std::string log = dir.path() + "/stderr.log";
  ServiceProcess svc(
      world.opt.pelorin,
      ProcessOptions{.env = ServiceEnv(world, p, dir.path(), https), .stderr_file = log});
  // Waits for the first page request and the first heartbeat, so that neither falls into the
  // window. The half second after it lets the remaining startup work finish.
  if (!WaitUntil(
          [&] { return p.host->page_request_count() >= 1 && p.host->heartbeat_count() >= 1; },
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
  // Uses the time that really passed rather than the requested seconds, because a sleep may
  // overrun. With 20 ms of CPU over 10 seconds, the load is 0.2 percent of one CPU.
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.stat_ms = std::chrono::duration<double, std::milli>(stat1 - stat0).count();
  out.sched_ms = std::chrono::duration<double, std::milli>(sched1 - sched0).count();
  out.memory = svc.Memory();
  // A zero bound only asks whether the process has already ended. If so, the figures above do not
  // describe an idle service, and the error says so.
  if (svc.Wait(milliseconds(0)).has_value()) out.error = "the service ended: " + LogTail(log);
  return out;
}

// Measures the time from SIGTERM to exit while a webhook post is still waiting for its answer. The
// peers and their single detection are shared by the runs, but each run has a new state directory,
// and a post is awaited in each.
StopFigures MeasureStop(const World& world, bool https, int runs) {
  StopFigures out;
  base::Result<Peers> started = StartPeers(PeerTls(world, https));
  if (!started) {
    out.error = "peers: " + started.error().message();
    return out;
  }
  Peers& p = *started;
  p.AddDetections(1, NowMs());
  for (int i = 0; i < runs; ++i) {
    TempDir dir;
    const std::string log = dir.path() + "/stderr.log";
    // Both the hang and the count come before the launch; otherwise an early post could be
    // answered, or be counted in the baseline and then awaited in vain.
    p.hook->SetHangFrom(1);
    const long arrived = p.hook->arrived();
    ServiceProcess svc(
        world.opt.pelorin,
        ProcessOptions{.env = ServiceEnv(world, p, dir.path(), https), .stderr_file = log});
    // Waits on arrived, not answered, because the answer is being held back.
    if (!WaitUntil([&] { return p.hook->arrived() > arrived; }, milliseconds(10000),
                   milliseconds(5))) {
      out.error = "the webhook post did not arrive: " + LogTail(log);
      p.hook->SetHangFrom(0);
      return out;
    }
    // Let the post settle into its wait for the answer.
    std::this_thread::sleep_for(milliseconds(200));
    const auto t0 = Clock::now();
    svc.Signal(SIGTERM);
    const std::optional<int> status = svc.Wait(kExitBound);
    // The time is stored before the status is checked, so a failed run also leaves its entry in
    // ms.
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    p.hook->SetHangFrom(0);
    // An empty optional also differs from 0, so this catches both a service that did not exit
    // within the bound and one that exited with another status.
    if (status != 0) {
      out.error =
          (status ? "exit status " + std::to_string(*status) : "no exit") + ": " + LogTail(log);
      return out;
    }
  }
  return out;
}

// Measures the time from launch to the first page request, with and without
// PELORIN_NO_CONFINEMENT. The two kinds alternate, so a slow drift of the machine affects both
// alike: runs = 5 makes ten launches, even i for confined_ms and odd i for unconfined_ms.
StartupFigures MeasureStartup(const World& world, bool https, const std::string& trust_dir,
                              int runs) {
  StartupFigures out;
  base::Result<Peers> started = StartPeers(PeerTls(world, https));
  if (!started) {
    out.error = "peers: " + started.error().message();
    return out;
  }
  Peers& p = *started;
  for (int i = 0; i < 2 * runs; ++i) {
    const bool confined = i % 2 == 0;
    TempDir dir;
    const std::string log = dir.path() + "/stderr.log";
    auto env = ServiceEnv(world, p, dir.path(), https);
    if (https && !trust_dir.empty()) {
      env.erase("SSL_CERT_FILE");
      env["SSL_CERT_DIR"] = trust_dir;
    }
    if (!confined) env["PELORIN_NO_CONFINEMENT"] = "1";
    // The count so far is also the index of the next entry: after 7 earlier queries, entry 7 is
    // this service's first. That holds only because the previous service has exited before the
    // next launch.
    const std::size_t before = p.host->PageQueryTimes().size();
    // Taken before the constructor, so the cost of creating the process is part of the result. The
    // end point is the time the host recorded, so the 1 ms polling step below adds no error.
    const auto t0 = Clock::now();
    ServiceProcess svc(world.opt.pelorin, ProcessOptions{.env = env, .stderr_file = log});
    if (!WaitUntil([&] { return p.host->PageQueryTimes().size() > before; }, milliseconds(30000),
                   milliseconds(1))) {
      out.error = "no page request: " + LogTail(log);
      return out;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(p.host->PageQueryTimes()[before] - t0).count();
    (confined ? out.confined_ms : out.unconfined_ms).push_back(ms);
    svc.Signal(SIGTERM);
    if (svc.Wait(kExitBound) != 0) {
      out.error = "no clean exit: " + LogTail(log);
      return out;
    }
  }
  return out;
}

namespace {

// `unit` repeated to at least `size` bytes.
std::string Repeat(const std::string& unit, std::size_t size) {
  // Appends whole units, so the result can be longer than size by up to one unit less a byte:
  // "{}," to at least 10 bytes gives 12. The reserve covers that excess.
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

// One case for RunHostilePage. The body is served only when endless_snapshot is false.
struct HostilePage {
  const char* name;
  std::string body;  // every page request's answer
  // Instead of a page: one kept detection whose snapshot never ends.
  bool endless_snapshot = false;
  long budget_mib = 24;  // what the peak may add to the idle RSS
};

// Pages at or past the 4 MiB page limit, each hostile in its own way, and
// a snapshot without end. The service forwards label "person" only, so
// none of the pages is delivered.
std::vector<HostilePage> HostilePages() {
  // Lengths are set against n. "[" plus n - 1 bytes of "{}," is exactly n for 4 MiB, since 4194303
  // divides by 3; "[" plus n line feeds is one byte over. The n - 64 and n - 1024 leave room for
  // the surrounding JSON, so those pages stay under the limit and end as complete documents. The
  // small-object page is short in bytes but holds 9999 + 1 = 10,000 records.
  const std::size_t n = exporter::kMaxDetectionPageBytes;
  return {
      {"snapshot that never ends", "", true, 10},
      {"page, 4 MiB of \"{},\" (records past the cap)", "[" + Repeat("{},", n - 1)},
      {"page, 4 MiB of line feeds after \"[\"", "[" + std::string(n, '\n')},
      {"page, 4 MiB of spaces after \"[\"", "[" + std::string(n, ' ')},
      {"page, one 4 MiB string",
       R"([{"id":"1","time_ms":1,"label":")" + std::string(n - 64, 'a') + R"("}])"},
      {"page, deep nesting", R"([{"id":"1","x":)" + std::string(n, '[')},
      {"page, 10,000 small objects", "[" + Repeat("{},", 3 * 9999) + "{}]"},
      {"page, a long run of numbers",
       R"([{"id":"1","x":[)" + Repeat("123456789.5e-3,", n - 64) + "0]}]"},
      {"page, invalid UTF-8 everywhere",
       "[" +
           Repeat(R"({"id":")" + std::string(40, '\xfe') + R"(","label":")" +
                      std::string(400, '\xff') + "\xc3\",\"source\":\"\xed\xa0\x80\"},",
                  n - 1024) +
           "{}]"},
  };
}

// Returns up to 100 characters of the last poll error in the log; 13 is the length of "msg=poll
// err=". If there is no such line, the result is "read".
std::string LastPollRecord(const std::string& log_path) {
  std::ifstream in(log_path);
  std::string line, last = "read";
  while (std::getline(in, line)) {
    const std::size_t at = line.find("msg=poll err=");
    if (at != std::string::npos) last = line.substr(at + 13, 100);
  }
  return last;
}

// Runs one case in a service of its own: an idle baseline first, then the hostile answer, then the
// resident size after each pass and the peak over all of them.
HostilePageFigures RunHostilePage(const World& world, const HostilePage& page, int passes) {
  HostilePageFigures out;
  out.name = page.name;
  out.budget_mib = page.budget_mib;
  TempDir dir;
  base::Result<Peers> started = StartPeers(std::nullopt);
  if (!started) {
    out.error = "peers: " + started.error().message();
    return out;
  }
  Peers& p = *started;
  auto env = ServiceEnv(world, p, dir.path(), false);
  // A pass of ten pages of 10,000 detections takes most of a second: two
  // seconds leave a quiet gap between passes to measure in.
  env.insert_or_assign("POLL_SECONDS", std::string("2"));
  env.insert_or_assign("LABELS", std::string("person"));
  if (page.endless_snapshot) env.insert_or_assign("INCLUDE_SNAPSHOT", std::string("true"));
  const std::string log = dir.path() + "/stderr.log";
  ServiceProcess svc(world.opt.pelorin, ProcessOptions{.env = env, .stderr_file = log});
  // Idle: a few passes that found nothing.
  if (!WaitUntil([&] { return p.host->page_request_count() >= 3; }, milliseconds(30000),
                 milliseconds(5))) {
    out.error = "the service did not start polling: " + LogTail(log);
    return out;
  }
  out.idle = IdleMemory(svc);
  if (page.endless_snapshot) {
    p.host->ServeEndlessSnapshots();
    p.AddDetections(1, NowMs());
  } else {
    p.host->ServeFixedPage(std::make_shared<const std::string>(page.body));
  }
  // Drops the peak reached during startup, so that peak_kib can be compared with the idle figure
  // taken just before.
  svc.ResetPeak();
  for (int i = 1; i <= passes; ++i) {
    // A pass has begun once a page is asked for, and ended once no page
    // has been asked for a while.
    const long before = p.host->page_request_count();
    if (!WaitUntil([&] { return p.host->page_request_count() > before; }, milliseconds(60000),
                   milliseconds(5))) {
      out.error = "pass " + std::to_string(i) + " did not come: " + LogTail(log);
      return out;
    }
    long seen = p.host->page_request_count();
    auto quiet_since = Clock::now();
    // Each new request restarts the 400 ms of quiet. The span must stay well below the 2 second
    // poll interval, or the next pass would begin before this one is seen to end.
    while (Clock::now() - quiet_since < milliseconds(400)) {
      std::this_thread::sleep_for(milliseconds(20));
      if (const long now = p.host->page_request_count(); now != seen) {
        seen = now;
        quiet_since = Clock::now();
      }
    }
    const long rss = svc.Memory().rss_kib;
    out.after_kib = rss;
    // after_kib keeps the latest gap, max_between_kib the highest. For 30000, 34000, 32000 they
    // end as 32000 and 34000.
    out.max_between_kib = std::max(out.max_between_kib, rss);
    out.passes = i;
  }
  out.peak_kib = svc.Memory().hwm_kib;
  out.outcome = LastPollRecord(log);
  if (svc.Wait(milliseconds(0)).has_value()) out.error = "the service ended: " + LogTail(log);
  return out;
}

}  // namespace

// Runs the cases at the same time, each with its own peers, service and directory. The results are
// sized beforehand, so each thread writes only its own element and needs no lock.
std::vector<HostilePageFigures> MeasureHostilePages(const World& world, int passes) {
  const std::vector<HostilePage> pages = HostilePages();
  std::vector<HostilePageFigures> out(pages.size());
  {
    // The jthreads join when this block ends, which must happen before out is returned.
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      runs.emplace_back([&, i] { out[i] = RunHostilePage(world, pages[i], passes); });
    }
  }
  return out;
}

int Serve(const World& world, bool https) {
  base::Result<Peers> started = StartPeers(PeerTls(world, https));
  if (!started) {
    std::fprintf(stderr, "pelorin_bench: peers: %s\n", started.error().message().c_str());
    return 1;
  }
  Peers& p = *started;
  std::printf("TESK_BASE_URL=%s TESK_API_TOKEN=%s WEBHOOK_URL=%s CAMERA_ID=%s%s%s\n",
              p.host->url().c_str(), kToken, p.hook->url().c_str(), kCamera,
              https ? " SSL_CERT_FILE=" : "", https ? world.ca_file.c_str() : "");
  // Into a pipe, stdout is buffered in blocks; without the flush a reader would wait for the line
  // while this process waits for input.
  std::fflush(stdout);
  long n = 0, bytes = 0;
  // Each pair is a count and a snapshot size: "3 65536" adds three detections with 64 KiB
  // snapshots. End of input or anything that is not two numbers ends the loop. The delivered count
  // printed is the one at that moment, as nothing here waits for the new ones.
  while (std::scanf("%ld %ld", &n, &bytes) == 2) {
    p.SetSnapshotSize(static_cast<std::size_t>(bytes));
    p.AddDetections(static_cast<int>(n), NowMs());
    std::fprintf(stderr, "added %ld; delivered so far %ld\n", n, p.hook->answered());
  }
  return 0;
}

}  // namespace bench
