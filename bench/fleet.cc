/*
 * Runs one service process per camera against an in-process host and webhook and measures them in
 * two phases, idle and then load. RunFleet starts the peers, launches the services, waits until
 * they poll, samples memory and CPU, then feeds detections on a fixed timetable. Ledger joins the
 * two ends: the load loop notes each detection's creation time, and the webhook's responder
 * matches deliveries to it by camera and id. The two sides run on different threads, so the
 * ledger's state sits behind one mutex. CPU and connection figures are differences between
 * readings taken before and after a phase.
 */
#include "bench/fleet.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/world.h"
#include "testing/fake_host.h"
#include "testing/fake_webhook.h"
#include "testing/file_text.h"
#include "testing/service_env.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::milliseconds;
using testing_support::FakeHost;
using testing_support::FakeWebhook;
using testing_support::ProcessOptions;
using testing_support::ServiceProcess;

constexpr const char* kFleetToken = "fleet-token";

// User and system time of all threads in this process, so a difference of two readings includes
// the peers' handler threads, the feed loop and the memory sampler.
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// What the webhook has seen of each camera's feed, checked against what the
// host created.
class Ledger {
 public:
  explicit Ledger(int cameras) : cameras_(static_cast<std::size_t>(cameras)) {}

  // A detection of camera `index` was added to the feed with `id`.
  void Created(int index, std::int64_t id) {
    std::lock_guard lock(mu_);
    Camera& c = cameras_[static_cast<std::size_t>(index)];
    // Ids start at 1 and are stored at id - 1. The vector's length also serves as the number
    // created, so ids must come without gaps.
    if (c.created.size() < static_cast<std::size_t>(id)) c.created.resize(id);
    c.created[static_cast<std::size_t>(id - 1)] = Clock::now();
  }

  // A delivery arrived; `delivery_id` is "<camera>:detection:<id>".
  void Delivered(std::string_view delivery_id) {
    // Read before taking the lock, so that waiting for it adds nothing to the latency.
    const auto now = Clock::now();
    constexpr std::string_view kMark = ":detection:";
    const std::size_t at = delivery_id.rfind(kMark);
    std::lock_guard lock(mu_);
    if (at == std::string_view::npos) {
      ++malformed_;
      return;
    }
    const auto index = index_.find(std::string(delivery_id.substr(0, at)));
    // atoll gives 0 for text that is no number, which the id < 1 test then counts as malformed.
    const std::int64_t id = std::atoll(std::string(delivery_id.substr(at + kMark.size())).c_str());
    if (index == index_.end() || id < 1) {
      ++malformed_;
      return;
    }
    Camera& c = cameras_[index->second];
    if (static_cast<std::size_t>(id) > c.created.size()) {
      ++malformed_;
      return;
    }
    if (c.delivered.size() < static_cast<std::size_t>(id)) c.delivered.resize(id, false);
    if (c.delivered[static_cast<std::size_t>(id - 1)]) {
      ++duplicates_;
      return;
    }
    c.delivered[static_cast<std::size_t>(id - 1)] = true;
    // Each first delivery is compared with the one before it, not with the highest id. Deliveries
    // 1, 2, 4, 3, 5 count three times: 4 skips, 3 goes back and 5 does not follow 3. Repeats have
    // returned above and leave the order alone.
    if (id != c.last_first_delivery + 1) ++out_of_order_;
    c.last_first_delivery = id;
    ++delivered_;
    latencies_.push_back(
        duration<double>(now - c.created[static_cast<std::size_t>(id - 1)]).count());
  }

  void Name(int index, const std::string& camera) {
    std::lock_guard lock(mu_);
    index_[camera] = static_cast<std::size_t>(index);
  }

  long created() const {
    std::lock_guard lock(mu_);
    return CreatedLocked();
  }
  long delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }

  // Reads the whole state under one lock so that the figures agree with one another. Malformed
  // deliveries are reported with the duplicates.
  void Fill(FleetFigures& f) const {
    std::lock_guard lock(mu_);
    f.delivered = delivered_;
    f.duplicates = duplicates_ + malformed_;
    f.out_of_order = out_of_order_;
    f.created = CreatedLocked();
    f.lost = f.created - delivered_;
    std::vector<double> l = latencies_;
    std::sort(l.begin(), l.end());
    // Nearest-rank quantile: of 10 sorted latencies, q = 0.50 gives ceil(5) - 1 = index 4 and q =
    // 0.99 gives ceil(9.9) - 1 = index 9.
    auto at = [&](double q) {
      if (l.empty()) return 0.0;
      const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(l.size()))) - 1;
      return l[std::min(i, l.size() - 1)];
    };
    f.p50_s = at(0.50);
    f.p99_s = at(0.99);
    f.max_s = l.empty() ? 0 : l.back();
  }

 private:
  // The caller holds mu_, which is not recursive, so Fill must use this and not created().
  long CreatedLocked() const {
    long n = 0;
    for (const Camera& c : cameras_) n += static_cast<long>(c.created.size());
    return n;
  }

  struct Camera {
    std::vector<Clock::time_point> created;  // by id - 1
    std::vector<bool> delivered;             // by id - 1
    std::int64_t last_first_delivery = 0;
  };
  mutable std::mutex mu_;
  std::vector<Camera> cameras_;
  std::map<std::string, std::size_t> index_;
  std::vector<double> latencies_;
  long delivered_ = 0, duplicates_ = 0, out_of_order_ = 0, malformed_ = 0;
};

std::string CameraName(int i) { return "cam-" + std::to_string(i + 1); }

long SummedDirtyKib(const std::vector<std::unique_ptr<ServiceProcess>>& fleet) {
  long sum = 0;
  for (const auto& svc : fleet) sum += std::max(0L, svc->Memory().private_dirty_kib);
  return sum;
}

double SummedCpuSeconds(const std::vector<std::unique_ptr<ServiceProcess>>& fleet) {
  double sum = 0;
  for (const auto& svc : fleet) sum += duration<double>(svc->CpuTimeStat()).count();
  return sum;
}

}  // namespace

FleetFigures RunFleet(const FleetOptions& o) {
  FleetFigures f;
  f.cameras = o.cameras;
  std::vector<std::string> cameras;
  for (int i = 0; i < o.cameras; ++i) cameras.push_back(CameraName(i));
  // Every service keeps a connection to the host for its passes, one for
  // its heartbeats and one to the webhook; each holds a handler thread.
  const testing_support::KeepAlive keep_alive{
      .max_requests = 1'000'000,
      .idle = std::chrono::seconds(10),
      .handler_threads = static_cast<std::size_t>(3 * o.cameras + 16)};
  FakeHost host(testing_support::FakeHostOptions{
      .cameras = cameras, .token = kFleetToken, .tls = o.tls, .keep_alive = keep_alive});
  if (o.snapshot_bytes > 0) {
    host.ServeSnapshot(std::make_shared<const std::string>(FakeJpeg(o.snapshot_bytes)));
  }
  FakeWebhook hook(
      testing_support::FakeWebhookOptions{.tls = o.tls, .keep_alive = keep_alive, .keep = 0});
  Ledger ledger(o.cameras);
  // Names are registered before the webhook starts, since a delivery for an unknown camera counts
  // as malformed.
  for (int i = 0; i < o.cameras; ++i) ledger.Name(i, cameras[static_cast<std::size_t>(i)]);
  hook.SetResponder([&](const FakeWebhook::Delivery& d) {
    ledger.Delivered(d.HeaderValue("X-Tesk-Delivery-Id"));
    return 204;
  });
  if (auto s = host.Start(); !s) return f.error = "host: " + s.error().message(), f;
  if (auto s = hook.Start(); !s) return f.error = "webhook: " + s.error().message(), f;

  testing_support::TempDir dir;
  std::vector<std::unique_ptr<ServiceProcess>> fleet;
  for (int i = 0; i < o.cameras; ++i) {
    const std::string name = cameras[static_cast<std::size_t>(i)];
    std::map<std::string, std::string> env =
        testing_support::ServiceEnvironment({.host_url = host.url(),
                                             .token = kFleetToken,
                                             .webhook_url = hook.url(),
                                             .secret = "fleet-secret",
                                             .camera = name,
                                             .state_dir = dir.path() + "/" + name});
    env["INCLUDE_SNAPSHOT"] = o.snapshot_bytes > 0 ? "true" : "false";
    if (!o.trust_dir.empty()) env["SSL_CERT_DIR"] = o.trust_dir;
    for (const auto& [k, v] : o.service_env) env[k] = v;
    fleet.push_back(std::make_unique<ServiceProcess>(
        o.pelorin, ProcessOptions{.env = env, .stderr_file = dir.path() + "/" + name + ".log"}));
  }

  // Idle: every service has polled a few times and sent a heartbeat.
  if (!testing_support::WaitUntil(
          [&] {
            return host.page_request_count() >= 3L * o.cameras &&
                   host.heartbeat_count() >= o.cameras;
          },
          milliseconds(120000), milliseconds(50))) {
    f.error = "the services did not start polling";
    return f;
  }
  {
    std::vector<long> samples;
    const double cpu_before = SummedCpuSeconds(fleet);
    const auto since = Clock::now();
    const auto until = since + o.idle;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(500));
      samples.push_back(SummedDirtyKib(fleet));
    }
    // Divided by the time that really passed, as the last sleep and sample can run past the idle
    // period.
    f.idle_cpu =
        (SummedCpuSeconds(fleet) - cpu_before) / duration<double>(Clock::now() - since).count();
    std::sort(samples.begin(), samples.end());
    f.idle_dirty_kib = samples.empty() ? 0 : samples[samples.size() / 2];
  }

  // Load: each camera gets `rate` detections a second, the cameras spread
  // evenly over each period so that the load is steady.
  const double cpu_before = SummedCpuSeconds(fleet);
  const double peers_before = ProcessCpuSeconds();
  auto opened = [&] {
    // Connections and full handshakes so far on both peers; subtracting the reading taken before
    // the load leaves out those of the start and idle phases.
    return std::pair(host.server().connections() + hook.server().connections(),
                     host.server().tls_handshakes() - host.server().tls_resumed() +
                         hook.server().tls_handshakes() - hook.server().tls_resumed());
  };
  const auto opened_before = opened();
  const auto load_start = Clock::now();
  std::atomic<long> sampled_peak{0};
  {
    // Only this thread writes the peak, so a separate load and store lose nothing. The jthread's
    // destructor asks it to stop and joins at the end of the block, so the value read below is
    // final.
    std::jthread sampler([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        sampled_peak = std::max(sampled_peak.load(), SummedDirtyKib(fleet));
        std::this_thread::sleep_for(milliseconds(250));
      }
    });
    const duration<double> period(1.0 / o.rate);
    std::vector<std::int64_t> last_time(static_cast<std::size_t>(o.cameras), 0);
    for (std::int64_t tick = 0;; ++tick) {
      bool done = false;
      for (int i = 0; i < o.cameras; ++i) {
        // Each time is worked out from load_start, so a late wake-up does not shift later ones,
        // and a time already past is not waited for. At 2 per second and 4 cameras, camera index 2
        // at tick 3 is due after 0.5 * (3 + 2/4) = 1.75 s.
        const auto at =
            load_start +
            std::chrono::duration_cast<Clock::duration>(
                period * (static_cast<double>(tick) + static_cast<double>(i) / o.cameras));
        if (at >= load_start + o.load) {
          done = true;
          break;
        }
        std::this_thread::sleep_until(at);
        auto& last = last_time[static_cast<std::size_t>(i)];
        // Keeps each camera's times strictly rising even when two ticks fall in the same
        // millisecond or the clock steps back.
        last = std::max(last + 1, NowMs());
        // Noted before the host can serve it; otherwise a fast delivery could arrive before its
        // start time exists and count as malformed.
        ledger.Created(i, tick + 1);
        if (!host.Add({.camera = cameras[static_cast<std::size_t>(i)],
                       .id = tick + 1,
                       .time_ms = last})) {
          f.error = "the feed refused a detection";
          return f;
        }
      }
      if (done) break;
    }
    const double seconds = duration<double>(Clock::now() - load_start).count();
    f.load_cpu = (SummedCpuSeconds(fleet) - cpu_before) / seconds;
    f.peers_cpu = (ProcessCpuSeconds() - peers_before) / seconds;
    f.connections = opened().first - opened_before.first;
    f.full_handshakes = opened().second - opened_before.second;
  }
  f.peak_dirty_kib = sampled_peak.load();

  // Whatever is still on its way arrives within a few poll intervals.
  const long created = ledger.created();
  // A timeout is not an error here: what has still not arrived when Fill runs shows up as lost.
  testing_support::WaitUntil([&] { return ledger.delivered() >= created; }, milliseconds(15000),
                             milliseconds(50));
  // Counted before the stop, which logs the passes it cuts off.
  for (const std::string& camera : cameras) {
    const std::string log = testing_support::ReadFileText(dir.path() + "/" + camera + ".log");
    for (std::size_t at = 0; (at = log.find("level=", at)) != std::string::npos; ++at) {
      // Four characters tell the levels apart, so ERROR is compared as ERRO.
      const std::string_view level = std::string_view(log).substr(at + 6, 4);
      if (level == "WARN" || level == "ERRO") ++f.warnings;
    }
  }
  // All are signalled before any is waited for, so they shut down side by side. The ledger is read
  // afterwards and includes deliveries made during the shutdown.
  for (auto& svc : fleet) svc->Signal(SIGTERM);
  for (auto& svc : fleet) svc->Wait(milliseconds(30000));
  ledger.Fill(f);
  return f;
}

}  // namespace bench
