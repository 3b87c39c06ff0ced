// The simulated host's plugin API: detection pages, snapshots and
// heartbeats, behind an optional bearer token.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/internal/base/error.h"
#include "tools/pelorin-sim/console.h"
#include "tools/pelorin-sim/detection_store.h"
#include "tools/pelorin-sim/http_listener.h"

namespace pelorin_sim {

inline constexpr std::size_t kMaxPageLimit = 200;

struct HostSettings {
  std::string token;  // one token for every camera; empty: see camera_tokens
  bool verbose = false;
  // Camera id to its own token. A camera's token reads only that camera's
  // detections and names it in heartbeat lines. With neither this nor
  // `token`, requests are not checked.
  std::map<std::string, std::string> camera_tokens{};
};

struct HeartbeatRecord {
  std::string camera;  // the camera whose token sent it; empty when unknown
  bool ready = false;
  std::string health;
};

class HostServer {
 public:
  // `store` must outlive the server. Event lines go to `out`.
  HostServer(HostSettings settings, const DetectionStore& store, LineSink out);
  ~HostServer();

  [[nodiscard]] base::Status Start(int port);
  void Stop();
  // "http://127.0.0.1:<port>", the base URL for the service.
  std::string url() const { return listener_.url(); }
  int port() const { return listener_.port(); }

  static constexpr std::size_t kKeptHeartbeats = 1000;
  // The well-formed heartbeats received (the last kKeptHeartbeats), oldest
  // first.
  std::vector<HeartbeatRecord> Heartbeats() const;

 private:
  // Refuses the request (401) unless it carries a known token; `*camera` is
  // the camera a camera token belongs to, else empty.
  bool Authorized(const httplib::Request& req, httplib::Response& res, std::string* camera);
  // Authorized, and a camera token may read only its own camera (else 403).
  bool Granted(const httplib::Request& req, httplib::Response& res, const std::string& camera);
  void ServePage(const httplib::Request& req, httplib::Response& res);
  void ServeSnapshot(const httplib::Request& req, httplib::Response& res);
  void ServeHeartbeat(const httplib::Request& req, httplib::Response& res);
  void Refuse(const httplib::Request& req, httplib::Response& res, int status,
              const std::string& reason);

  HostSettings settings_;
  const DetectionStore& store_;
  LineSink out_;
  HttpListener listener_;
  mutable std::mutex mu_;
  std::deque<HeartbeatRecord> heartbeats_;
  std::map<std::string, HeartbeatRecord> last_beat_;  // by camera, for change lines
};

// Reads the query of a page request. Fails with the reason for a 400
// answer: `from` is required; `after_id`, when present, must be a positive
// decimal integer; `limit` defaults to 100 and is capped at kMaxPageLimit;
// `order` may only be "asc" and `cursor` only "ingest".
base::Result<PageQuery> ParsePageQuery(const httplib::Request& req);

}  // namespace pelorin_sim
