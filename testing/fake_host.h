// A stand-in for the host's plugin API on 127.0.0.1: detection pages served
// by the one paging rule of DetectionFeed, snapshots and heartbeats, behind
// an optional bearer token, over HTTP or HTTPS. The tests, the benchmarks
// and the simulator all serve their detections through it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/internal/base/error.h"
#include "testing/host_feed.h"
#include "testing/loopback_server.h"

namespace testing_support {

// The most detections one page holds, whatever limit was asked for.
inline constexpr std::size_t kMaxPageLimit = 200;

struct FakeHostOptions {
  std::vector<std::string> cameras{};  // the cameras it serves; others get 404
  std::string token{};                 // one token for every camera
  // Camera id to a token of its own, which reads only that camera and names
  // it in heartbeat records. With neither this nor `token`, requests are
  // not checked.
  std::map<std::string, std::string> camera_tokens{};
  std::optional<ServerCertificate> tls{};
  KeepAlive keep_alive{};
  std::size_t max_per_camera = 0;  // detections kept per camera; 0: all
  // Receives one line per refused request and per change of the reported
  // health; with `verbose`, one per request.
  std::function<void(const std::string&)> log{};
  bool verbose = false;
};

// A heartbeat as received; `ready` and `health` are read from a well-formed body.
struct HeartbeatRecord {
  std::string body{};
  std::string camera{};  // the camera whose token sent it; empty when unknown
  bool well_formed = false;
  bool ready = false;
  std::string health{};
};

// Makes the snapshot of a detection, or the reason it cannot (answered 500).
using SnapshotRenderer = std::function<base::Result<std::string>(const HostDetection&)>;

class FakeHost {
 public:
  explicit FakeHost(FakeHostOptions options);
  // One camera, an optional token, over HTTPS with `tls`.
  explicit FakeHost(std::string camera, std::string token = "",
                    const std::optional<ServerCertificate>& tls = std::nullopt);
  ~FakeHost();  // releases hanging heartbeats, then stops
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Counters, and Observe() before Start().
  LoopbackServer& server() { return server_; }
  const LoopbackServer& server() const { return server_; }
  // Binds 127.0.0.1:`port` (0: a port the system picks) and serves.
  [[nodiscard]] base::Status Start(int port = 0);
  void Stop();
  std::string url() const { return server_.url(); }

  DetectionFeed& feed() { return feed_; }
  const DetectionFeed& feed() const { return feed_; }
  // feed().Add: false when `d` does not come after its camera's last detection.
  [[nodiscard]] bool Add(HostDetection d) { return feed_.Add(std::move(d)); }

  // Snapshots: by default each detection's is a tiny JPEG-looking body that
  // names its id ("\xff\xd8\xff\xe0jpeg-<id>\xff\xd9"); of the two calls
  // below, the one made last wins. A snapshot of an unknown detection is 404.
  // Every detection's snapshot is `jpeg`, served from the one buffer.
  void ServeSnapshot(std::shared_ptr<const std::string> jpeg);
  // Each snapshot is drawn by `render` when it is asked for.
  void RenderSnapshots(SnapshotRenderer render);
  // Each snapshot is a JPEG start whose body never ends (chunked), until the
  // client goes away or the host stops.
  void ServeEndlessSnapshots();

  // Every page request is answered with `body` as it stands, whatever the
  // query, served from the one buffer; null goes back to paging.
  void ServeFixedPage(std::shared_ptr<const std::string> body);

  // Heartbeats are answered with `status` (default 204).
  void SetHeartbeatStatus(int status);
  // Heartbeats hang, after being recorded, until the host stops.
  void HangHeartbeats();

  static constexpr std::size_t kKept = 1000;
  // The last kKept heartbeats (refused ones included), oldest first, and
  // how many came in all; a heartbeat is counted once it can be read.
  std::vector<HeartbeatRecord> Heartbeats() const;
  std::vector<std::string> HeartbeatBodies() const;
  long heartbeat_count() const { return heartbeat_count_.load(); }
  // The query strings of the last kKept page requests and when each
  // arrived, oldest first, and how many came in all; a request is counted
  // once it can be read.
  std::vector<std::string> PageQueries() const;
  std::vector<std::chrono::steady_clock::time_point> PageQueryTimes() const;
  long page_request_count() const { return page_request_count_.load(); }

 private:
  struct PageRequest {
    std::string query;
    std::chrono::steady_clock::time_point when;
  };
  // Refuses the request (401) unless it carries a known token; `*camera` is
  // the camera a camera token belongs to, else empty.
  bool Authorized(const httplib::Request& req, httplib::Response& res, std::string* camera);
  // Authorized, and a camera token may read only its own camera (else 403).
  bool Granted(const httplib::Request& req, httplib::Response& res, const std::string& camera);
  void Refuse(const httplib::Request& req, httplib::Response& res, int status,
              const std::string& reason);
  void Log(const std::string& line) const;
  void ServePage(const httplib::Request& req, httplib::Response& res);
  void ServeSnapshotOf(const httplib::Request& req, httplib::Response& res);
  void ServeHeartbeat(const httplib::Request& req, httplib::Response& res);

  FakeHostOptions options_;
  DetectionFeed feed_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const std::string> snapshot_;    // guarded by mu_
  SnapshotRenderer render_;                        // guarded by mu_
  bool endless_snapshots_ = false;                 // guarded by mu_
  std::shared_ptr<const std::string> fixed_page_;  // guarded by mu_
  int heartbeat_status_ = 204;                     // guarded by mu_
  bool hang_heartbeats_ = false;                   // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
  std::deque<HeartbeatRecord> heartbeats_;         // guarded by mu_
  // The last well-formed heartbeat's (ready, health) by camera: beats of
  // several services interleave, and each one's health changes on its own.
  // Guarded by mu_.
  std::map<std::string, std::pair<bool, std::string>> last_health_;
  std::deque<PageRequest> page_requests_;  // guarded by mu_
  std::atomic<long> heartbeat_count_{0};
  std::atomic<long> page_request_count_{0};
  LoopbackServer server_;  // last: stopped first, while the rest still stands
};

// Reads the query of a page request. Fails with the reason for a 400
// answer: `from` is required; `after_id`, when present, must be a positive
// decimal integer; `limit` defaults to 100 and is capped at kMaxPageLimit;
// `order` may only be "asc" and `cursor` only "ingest"; no key may repeat.
base::Result<PageQuery> ParsePageQuery(const httplib::Request& req);

}  // namespace testing_support
