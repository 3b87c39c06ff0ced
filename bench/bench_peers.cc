/*
 * Sets up a host and a webhook on loopback and hooks a request observer into both. StartPeers
 * builds the two, attaches the recorder and only then starts them, so the first request is already
 * seen. While a Recorder is on, the observers append to its list under one mutex, and Stop hands
 * the list over.
 */
#include "bench/bench_peers.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "bench/world.h"

namespace bench {
namespace {

// One connection may carry a whole pass; a host that closes idle
// connections after a minute is common.
constexpr testing_support::KeepAlive kKeepAlive{.max_requests = 1'000'000,
                                                .idle = std::chrono::seconds(60)};

// Reports each request `server` handles to `recorder` while it is on.
void Record(testing_support::LoopbackServer& server, int peer, Recorder* recorder) {
  // The observer holds a reference to the server, which stays good when Peers is moved, since only
  // the unique_ptr changes hands. The recorder must outlive both servers.
  server.Observe([&server, peer, recorder](const httplib::Request& req) {
    if (!recorder->on()) return;
    recorder->Add({peer, server.url() + req.target, testing_support::RecordOf(req)});
  });
}

}  // namespace

void Recorder::Start() {
  std::lock_guard lock(mu_);
  requests_.clear();
  on_ = true;
}

std::vector<FloorRequest> Recorder::Stop() {
  std::lock_guard lock(mu_);
  on_ = false;
  return std::move(requests_);
}

void Recorder::Add(FloorRequest r) {
  std::lock_guard lock(mu_);
  // Checked again under the lock, because Stop may have run after the observer saw on() true; such
  // a late request is dropped.
  if (on_) requests_.push_back(std::move(r));
}

void Peers::AddDetections(int n, std::int64_t time_ms) {
  // With a last time of 1000, three detections asked for at 900 get 1001, 1002 and 1003.
  std::int64_t t = host->feed().Count(kCamera) == 0 ? time_ms : std::max(time_ms, last_time_ms + 1);
  for (int i = 0; i < n; ++i, ++t) {
    testing_support::HostDetection d;
    d.id = next_id++;
    d.time_ms = t;
    d.source = "edge";
    if (!host->Add(std::move(d))) return;
    last_time_ms = t;
  }
}

void Peers::SetSnapshotSize(std::size_t bytes) const {
  host->ServeSnapshot(std::make_shared<const std::string>(FakeJpeg(bytes)));
}

std::int64_t Peers::first_time_ms() const { return host->feed().FirstTime(kCamera).value_or(0); }

base::Result<Peers> StartPeers(const std::optional<testing_support::ServerCertificate>& tls,
                               Recorder* recorder) {
  Peers p;
  p.host = std::make_unique<testing_support::FakeHost>(testing_support::FakeHostOptions{
      .cameras = {kCamera}, .token = kToken, .tls = tls, .keep_alive = kKeepAlive});
  p.hook = std::make_unique<testing_support::FakeWebhook>(
      testing_support::FakeWebhookOptions{.tls = tls, .keep_alive = kKeepAlive, .keep = 0});
  p.SetSnapshotSize(16);
  if (recorder != nullptr) {
    Record(p.host->server(), 0, recorder);
    Record(p.hook->server(), 1, recorder);
  }
  if (base::Status s = p.host->Start(); !s) return base::Fail("host: " + s.error().message());
  if (base::Status s = p.hook->Start(); !s) return base::Fail("webhook: " + s.error().message());
  return p;
}

}  // namespace bench
