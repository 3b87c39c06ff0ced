// Loopback stand-ins for the host's plugin API and for a webhook receiver,
// for the service's end-to-end tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/internal/testing/loopback_server.h"

namespace pelorin_test {

struct FakeDetection {
  std::int64_t id = 0;
  std::int64_t time_ms = 0;
  std::string label = "person";
  double confidence = 0.9;
  std::string source{};
  std::string snapshot_url{};  // empty: the camera's usual snapshot path
};

// Serves detection pages (honouring from, after_id, limit and source),
// snapshots and heartbeats for one camera; over HTTPS with `tls`.
class FakeHost {
 public:
  explicit FakeHost(std::string camera, std::string token = "",
                    const std::optional<testing_support::ServerCertificate>& tls = std::nullopt);
  ~FakeHost();

  std::string url() const { return server_.url(); }
  void Add(FakeDetection d);
  // Every heartbeat body received, in order.
  std::vector<std::string> Heartbeats() const;
  // The query strings of every page request, in order.
  std::vector<std::string> PageQueries() const;
  // When each page request arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> PageQueryTimes() const;
  int heartbeat_status = 200;
  // Heartbeats hang (after being recorded) until the fake is destroyed.
  void HangHeartbeats();

 private:
  std::string camera_;
  std::string token_;
  testing_support::LoopbackServer server_;
  mutable std::mutex mu_;
  std::vector<FakeDetection> detections_;
  std::condition_variable cv_;
  bool hang_heartbeats_ = false;
  bool stopping_ = false;
  std::vector<std::string> heartbeats_;
  std::vector<std::string> page_queries_;
  std::vector<std::chrono::steady_clock::time_point> page_query_times_;
};

// Records every delivery; answers with the status that `respond` picks.
class FakeWebhook {
 public:
  struct Delivery {
    std::string body;
    std::map<std::string, std::string> headers;  // names as received
    int status = 0;
    std::chrono::steady_clock::time_point answered;  // when the status was chosen
  };

  // Over HTTPS with `tls`.
  explicit FakeWebhook(const std::optional<testing_support::ServerCertificate>& tls = std::nullopt);
  ~FakeWebhook();

  std::string url() const { return server_.url() + "/hook"; }
  std::vector<Delivery> Deliveries() const;
  // Waits until at least `n` deliveries have arrived.
  bool WaitForDeliveries(std::size_t n, std::chrono::milliseconds timeout) const;
  // Picks the status for a delivery (called under no lock). Default: 204.
  void SetResponder(std::function<int(const Delivery&)> respond);
  // The `n`th request (counting from 1) and every later one hang until the
  // fake is destroyed; 0 turns hanging off.
  void SetHangFrom(int n);
  // Requests that have arrived, hanging ones included.
  int Arrived() const;

 private:
  testing_support::LoopbackServer server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
  std::function<int(const Delivery&)> respond_;
  int hang_from_ = 0;
  int arrived_ = 0;
  bool stopping_ = false;
};

}  // namespace pelorin_test
