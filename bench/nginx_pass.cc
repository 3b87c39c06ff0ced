/*
 * Replays a recorded HTTPS pass against nginx and times it beside its floor. PrepareNginx renders
 * the pages from the in-process peers' feed, starts nginx with them and leaves the server, the
 * first detection's time and the redirected request sequence in World, where both benchmarks read
 * them. The HTTPS peers and their recorded sequence must therefore be in World first, and the
 * nginx object must stay there until the benchmarks have run.
 */
#include "bench/nginx_pass.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "bench/floor_client.h"
#include "bench/in_process.h"
#include "bench/nginx_peers.h"

namespace bench {
namespace {

// Also half of the key into world.sequences: a size that RecordSequences did not record makes
// PrepareNginx fail.
constexpr std::size_t kSnapshotBytes = 64 * 1024;
// Must match the limit the pass asks with. Another size would request an after_id that has no page
// here, and nginx would answer it with the empty list.
constexpr int kPageSize = 100;

// With two CPUs or more, nginx gets CPU 1 and the client CPU 0, so that
// neither waits for the other to be scheduled.
bool CanPin() { return sysconf(_SC_NPROCESSORS_ONLN) >= 2; }

// Keeps the calling thread on one CPU while it lives.
class PinnedThread {
 public:
  explicit PinnedThread(int cpu) {
    if (cpu < 0 || sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  // Restores the mask only if pinning succeeded; otherwise old_ may never have been filled.
  ~PinnedThread() {
    if (pinned_) sched_setaffinity(0, sizeof old_, &old_);
  }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  cpu_set_t old_{};
  bool pinned_ = false;
};

// `url` with its origin replaced by `origin`'s.
std::string Reorigin(const std::string& url, const std::string& origin) {
  const std::size_t path = url.find('/', url.find("//") + 2);
  const std::size_t origin_end = origin.find('/', origin.find("//") + 2);
  return origin.substr(0, origin_end) + (path == std::string::npos ? "" : url.substr(path));
}

void NginxPassBench(benchmark::State& state, const World& world) {
  const PinnedThread pin(CanPin() ? 0 : -1);
  for (auto _ : state) {
    const std::string err = RunPassAt(world.nginx->host_url(), world.nginx->hook_url(),
                                      world.nginx_first_time_ms, true);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
}

void NginxFloorBench(benchmark::State& state, const World& world) {
  const PinnedThread pin(CanPin() ? 0 : -1);
  // Built before the loop, so its set-up is not timed.
  FloorClient floor(world.nginx_sequence, world.ca_file);
  for (auto _ : state) {
    if (std::string err = floor.Run(); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
}

}  // namespace

std::string NginxPassName(const char* kind) { return std::string(kind) + "/nginx-https/64KiB"; }

std::string PrepareNginx(World& world) {
  const auto peers = world.peers.find(true);
  const auto sequence = world.sequences.find({true, kSnapshotBytes});
  if (peers == world.peers.end() || sequence == world.sequences.end()) {
    return "no HTTPS pass was recorded";
  }
  const testing_support::DetectionFeed& feed = peers->second.host->feed();
  // The pages the pass asks for: the first from just before the first
  // detection, each next one after the last of the one before.
  NginxContent content;
  testing_support::PageQuery q{.from_ms = peers->second.first_time_ms() - 1, .limit = kPageSize};
  for (int page = 0; page * kPageSize < kPassDetections; ++page) {
    std::size_t rows = 0;
    content.pages[q.after_id ? std::to_string(*q.after_id) : ""] = feed.PageJson(kCamera, q, &rows);
    // Relies on ids running from 1 without gaps: page 0 ends at id 100, which becomes the after_id
    // key of page 1, and page 9 is stored under "900".
    const std::int64_t last = static_cast<std::int64_t>(page + 1) * kPageSize;
    const auto d = feed.Find(kCamera, last);
    if (!d) return "detection " + std::to_string(last) + " is not in the feed";
    q.from_ms = d->time_ms;
    q.after_id = last;
  }
  content.snapshot = FakeJpeg(kSnapshotBytes);
  auto started = NginxPeers::Start(world.tls, content, CanPin() ? 1 : -1);
  if (!started) return started.error().message();
  world.nginx = std::move(*started);
  world.nginx_first_time_ms = peers->second.first_time_ms();
  world.nginx_sequence = sequence->second;
  // Only the origin changes, so the floor sends the recorded paths and queries; peer 0 is the
  // host, the other the webhook.
  for (FloorRequest& r : world.nginx_sequence) {
    r.url = Reorigin(r.url, r.peer == 0 ? world.nginx->host_url() : world.nginx->hook_url());
  }
  // A first pass warms nginx up and checks that it serves the whole pass.
  return RunPassAt(world.nginx->host_url(), world.nginx->hook_url(), world.nginx_first_time_ms,
                   true);
}

// The lambdas hold World by reference, so it must outlive the benchmark run, not just this call.
void RegisterNginx(World& world, int iterations, int repetitions) {
  benchmark::RegisterBenchmark(NginxPassName("pass").c_str(),
                               [&world](benchmark::State& s) { NginxPassBench(s, world); })
      ->Iterations(iterations)
      ->Repetitions(repetitions)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(NginxPassName("floor").c_str(),
                               [&world](benchmark::State& s) { NginxFloorBench(s, world); })
      ->Iterations(iterations)
      ->Repetitions(repetitions)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
