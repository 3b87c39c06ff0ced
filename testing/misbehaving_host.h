// A stand-in host on 127.0.0.1 whose detection pages, snapshots and
// heartbeats misbehave at random, request by request, from a seeded
// generator: refusals, resets before and after the head, closes without an
// answer, stalls until the client gives up, bodies that never end, and lines
// that start with "HTTP/" inside its heads. Its feed grows while it serves,
// and a page it does serve follows the host's paging rule (DetectionFeed).
// Until told to behave well, after which every request is answered well.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "testing/host_feed.h"
#include "testing/loopback_server.h"
#include "testing/raw_server.h"

namespace testing_support {

struct MisbehavingHostOptions {
  std::string camera{};
  std::string token{};  // every request must carry "Authorization: Bearer <token>"
  const ServerCertificate* tls = nullptr;
  std::uint64_t seed = 0;
  // Weight of a stall, against about 100 for all behaviours of a request
  // kind together: a stall holds a page or a snapshot until the client's
  // 20 s limit, a heartbeat until its 5 s limit.
  double stall_weight = 0.5;
};

class MisbehavingHost {
 public:
  explicit MisbehavingHost(MisbehavingHostOptions options);
  ~MisbehavingHost();
  MisbehavingHost(const MisbehavingHost&) = delete;
  MisbehavingHost& operator=(const MisbehavingHost&) = delete;

  std::string url() const { return server_->url(); }
  DetectionFeed& feed() { return feed_; }

  // The snapshot the host serves for detection `id`.
  static std::string Snapshot(std::int64_t id);

  // From now on each request is answered well; a stall or a body that never
  // ends, under way, is cut off.
  void BehaveWell() { well_behaved_ = true; }
  // Stops serving once every connection has ended or been cut off.
  void Finish();

  // How often each behaviour was chosen, by request kind and name ("page:
  // reset after the head").
  std::map<std::string, long> Behaviours() const;
  long pages() const { return pages_.load(); }
  long snapshots() const { return snapshots_.load(); }
  long heartbeats() const { return heartbeats_.load(); }
  // Requests refused for a cause of the service's own: a wrong token, a
  // query the paging rule refuses, an unknown path. None is expected.
  long refused_for_cause() const { return refused_for_cause_.load(); }
  std::size_t connections() const { return server_ ? server_->connections() : 0; }

 private:
  enum class Request { kPage, kSnapshot, kHeartbeat };
  // Answers one request; false when the connection is to end.
  bool Serve(RawServer::Connection& c);
  bool Misbehave(RawServer::Connection& c, Request kind, const std::string& good_answer);
  void Count(const std::string& behaviour);

  MisbehavingHostOptions options_;
  DetectionFeed feed_;
  std::atomic<bool> well_behaved_{false};
  std::atomic<long> pages_{0};
  std::atomic<long> snapshots_{0};
  std::atomic<long> heartbeats_{0};
  std::atomic<long> refused_for_cause_{0};
  mutable std::mutex mu_;
  // One generator per request kind, so that the heartbeat's own rhythm does
  // not shift what the pages and snapshots draw.
  std::mt19937_64 rng_[3];                  // guarded by mu_
  std::map<std::string, long> behaviours_;  // guarded by mu_
  std::unique_ptr<RawServer> server_;       // last: stopped first
};

}  // namespace testing_support
