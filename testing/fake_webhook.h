// A stand-in webhook receiver on 127.0.0.1: takes each POST to its path,
// answers with the status a responder picks (204 by default), keeps the
// deliveries it is asked to keep, and can hold requests unanswered. Over
// HTTP or HTTPS.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/internal/base/error.h"
#include "testing/loopback_server.h"
#include "testing/recording_server.h"

namespace testing_support {

struct FakeWebhookOptions {
  std::optional<ServerCertificate> tls{};
  KeepAlive keep_alive{};
  std::string path = "/hook";
  // How many of the most recent deliveries are kept; 0 keeps none (a
  // benchmark's peer, whose deliveries are only counted).
  std::size_t keep = std::numeric_limits<std::size_t>::max();
};

class FakeWebhook {
 public:
  // The request (method, target, body and headers) and its answer.
  struct Delivery : RecordedRequest {
    int status = 0;                                  // the answer given
    std::chrono::steady_clock::time_point answered;  // when the status was chosen
  };
  // Picks the status for a delivery; called under no lock, on the request's thread.
  using Responder = std::function<int(const Delivery&)>;

  explicit FakeWebhook(FakeWebhookOptions options = {});
  // Over HTTPS with `tls`.
  explicit FakeWebhook(const std::optional<ServerCertificate>& tls);
  ~FakeWebhook();  // releases held requests, then stops
  FakeWebhook(const FakeWebhook&) = delete;
  FakeWebhook& operator=(const FakeWebhook&) = delete;

  // Counters, and Observe() before Start().
  LoopbackServer& server() { return server_; }
  const LoopbackServer& server() const { return server_; }
  // Binds 127.0.0.1:`port` (0: a port the system picks) and serves.
  [[nodiscard]] base::Status Start(int port = 0);
  void Stop();
  // The server's URL with the path: "http://127.0.0.1:<port>/hook".
  std::string url() const { return server_.url() + options_.path; }

  void SetResponder(Responder respond);
  // The `n`th request (counting from 1) and every later one wait, unanswered,
  // until this is called with 0 or the receiver stops. SetHangFrom(1) holds
  // every request from now on.
  void SetHangFrom(long n);

  // The kept deliveries, oldest first.
  std::vector<Delivery> Deliveries() const;
  // Requests that have arrived, held ones included, and those answered.
  long arrived() const { return arrived_.load(); }
  long answered() const { return answered_.load(); }
  // True once `n` requests have been answered, within `timeout`.
  bool WaitForDeliveries(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Receive(const httplib::Request& req, httplib::Response& res);

  FakeWebhookOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Delivery> deliveries_;  // guarded by mu_
  Responder respond_;                // guarded by mu_
  long hang_from_ = 0;               // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::atomic<long> arrived_{0};
  std::atomic<long> answered_{0};
  LoopbackServer server_;  // last: stopped first, while the rest still stands
};

}  // namespace testing_support
