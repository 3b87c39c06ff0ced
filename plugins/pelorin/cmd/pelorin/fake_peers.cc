/*
 * Runs two in-process HTTP servers that tests talk to in place of real peers. Request handlers and
 * the test's own calls meet in vectors and flags guarded by each fake's mutex, and the accessors
 * return copies that later requests cannot change. Handlers that are told to hang wait on a
 * condition variable, which releases the mutex, so other requests and the test keep going. Each
 * constructor registers its routes before starting the server, and each destructor wakes hanging
 * handlers before stopping it.
 */
#include "plugins/pelorin/cmd/pelorin/fake_peers.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace pelorin_test {
namespace {

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  // Only quotes and backslashes are escaped; control characters pass through as they are, so
  // labels, sources and URLs must not contain any.
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

FakeHost::FakeHost(std::string camera, std::string token,
                   const std::optional<testing_support::ServerCertificate>& tls)
    : camera_(std::move(camera)), token_(std::move(token)), server_(tls) {
  auto authorized = [this](const httplib::Request& req) {
    // An empty token turns the check off.
    return token_.empty() || req.get_header_value("Authorization") == "Bearer " + token_;
  };
  const std::string prefix = "/api/plugin/detections/" + camera_;
  server_.server().Get(prefix + "/([0-9]+)/snapshot.jpg",
                       [authorized](const httplib::Request& req, httplib::Response& res) {
                         if (!authorized(req)) {
                           res.status = 401;
                           return;
                         }
                         // A tiny JPEG-looking body; content is not inspected.
                         res.set_content("\xff\xd8\xff\xe0jpeg-" + std::string(req.matches[1]) +
                                             "\xff\xd9",
                                         "image/jpeg");
                       });
  server_.server().Get(prefix, [this, authorized](const httplib::Request& req,
                                                  httplib::Response& res) {
    if (!authorized(req)) {
      res.status = 401;
      return;
    }
    // from and limit must be present and numeric, since std::stoll and std::stoul throw on an
    // empty string; only after_id and source may be left out.
    const std::int64_t from = std::stoll(req.get_param_value("from"));
    const std::string after = req.get_param_value("after_id");
    const std::int64_t after_id = after.empty() ? 0 : std::stoll(after);
    const std::size_t limit = std::stoul(req.get_param_value("limit"));
    const std::string source = req.get_param_value("source");
    std::string body = "[";
    std::lock_guard lock(mu_);
    page_queries_.push_back(req.target.substr(req.target.find('?') + 1));
    page_query_times_.push_back(std::chrono::steady_clock::now());
    std::size_t n = 0;
    for (const FakeDetection& d : detections_) {
      // The limit counts matches, not entries looked at, because n grows only after both filters
      // have passed.
      if (n == limit) break;
      if (!source.empty() && d.source != source) continue;
      // With after_id the page resumes behind the pair (from, after_id). Given (time 1000, id 5),
      // (1000, 7) and (2000, 3), from=1000 and after_id=5 yield ids 7 and 3: a later time wins
      // even with a smaller id. Without after_id all three match.
      const bool after_position =
          after.empty() ? d.time_ms >= from
                        : (d.time_ms > from || (d.time_ms == from && d.id > after_id));
      if (!after_position) continue;
      if (n++ > 0) body += ',';
      const std::string snapshot =
          d.snapshot_url.empty()
              ? "/api/plugin/detections/" + camera_ + "/" + std::to_string(d.id) + "/snapshot.jpg"
              : d.snapshot_url;
      body += "{\"id\":\"" + std::to_string(d.id) + "\",\"time_ms\":" + std::to_string(d.time_ms) +
              ",\"playback_ms\":" + std::to_string(d.time_ms) +
              ",\"channel\":1,\"event_type\":\"object\",\"label\":" + JsonText(d.label) +
              ",\"confidence\":" + std::to_string(d.confidence) +
              ",\"source\":" + JsonText(d.source) + ",\"snapshot_url\":" + JsonText(snapshot) + "}";
    }
    body += "]";
    res.set_content(body, "application/json");
  });
  server_.server().Post("/api/plugin/heartbeat",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          std::unique_lock lock(mu_);
                          heartbeats_.push_back(req.body);
                          // The body is recorded before the wait, so Heartbeats() shows it even
                          // while the answer hangs.
                          cv_.wait(lock, [this] { return !hang_heartbeats_ || stopping_; });
                          res.status = heartbeat_status;
                        });
  server_.Start();
}

FakeHost::~FakeHost() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Stopped here, in the destructor body, because server_ is declared before the mutex and the
  // vectors and so would outlive them, while its handlers use them.
  server_.Stop();
}

void FakeHost::HangHeartbeats() {
  std::lock_guard lock(mu_);
  // Nobody needs waking: setting the flag can only make handlers wait, not release them.
  hang_heartbeats_ = true;
}

void FakeHost::Add(FakeDetection d) {
  std::lock_guard lock(mu_);
  // Kept in feed order; appending in order costs no more than a search.
  auto pos = std::upper_bound(detections_.begin(), detections_.end(), d,
                              [](const auto& a, const auto& b) {
                                // Must agree with the page filter's order. A page ends at its
                                // limit, so an entry out of place could fall behind the next
                                // cursor and be missed.
                                return a.time_ms != b.time_ms ? a.time_ms < b.time_ms
                                                              : a.id < b.id;
                              });
  detections_.insert(pos, std::move(d));
}

std::vector<std::string> FakeHost::Heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

std::vector<std::chrono::steady_clock::time_point> FakeHost::PageQueryTimes() const {
  std::lock_guard lock(mu_);
  return page_query_times_;
}

std::vector<std::string> FakeHost::PageQueries() const {
  std::lock_guard lock(mu_);
  return page_queries_;
}

FakeWebhook::FakeWebhook(const std::optional<testing_support::ServerCertificate>& tls)
    : server_(tls) {
  server_.server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
    Delivery d;
    d.body = req.body;
    // A header name that occurs twice keeps the value seen last.
    for (const auto& [k, v] : req.headers) d.headers[k] = v;
    std::function<int(const Delivery&)> respond;
    {
      std::unique_lock lock(mu_);
      const int number = ++arrived_;
      // Each request compares its own arrival number: with hang_from_ at 3, requests 1 and 2 pass
      // and 3 waits.
      cv_.wait(lock, [&] { return hang_from_ == 0 || number < hang_from_ || stopping_; });
      // Copied under the lock and called outside it, so a responder may itself call this fake's
      // methods. One set while a request hangs still applies to that request.
      respond = respond_;
    }
    d.status = respond ? respond(d) : 204;
    d.answered = std::chrono::steady_clock::now();
    res.status = d.status;
    std::lock_guard lock(mu_);
    // Recorded once answered, so the order is that of completion, not arrival, and hanging
    // requests count in Arrived() only.
    deliveries_.push_back(std::move(d));
    // Hanging handlers and WaitForDeliveries share this condition variable, so waking just one
    // waiter could pick the wrong one.
    cv_.notify_all();
  });
  server_.Start();
}

FakeWebhook::~FakeWebhook() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

std::vector<FakeWebhook::Delivery> FakeWebhook::Deliveries() const {
  std::lock_guard lock(mu_);
  return deliveries_;
}

bool FakeWebhook::WaitForDeliveries(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts from construction, not from this call; returns false if the timeout passes first.
  return cv_.wait_for(lock, timeout, [&] { return deliveries_.size() >= n; });
}

void FakeWebhook::SetResponder(std::function<int(const Delivery&)> respond) {
  std::lock_guard lock(mu_);
  respond_ = std::move(respond);
}

void FakeWebhook::SetHangFrom(int n) {
  {
    std::lock_guard lock(mu_);
    hang_from_ = n;
  }
  // Waiting requests check again, so 0 or a higher threshold lets them go.
  cv_.notify_all();
}

int FakeWebhook::Arrived() const {
  std::lock_guard lock(mu_);
  return arrived_;
}

}  // namespace pelorin_test
