#include "bench/bench_peers.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace bench {
namespace {

// httplib hands every accepted connection to its task queue once, so
// counting the hand-overs counts the TCP connections.
class CountingPool : public httplib::ThreadPool {
 public:
  CountingPool(std::size_t threads, std::atomic<long>& count) : ThreadPool(threads), count_(count) {}
  void enqueue(std::function<void()> fn) override {
    count_.fetch_add(1);
    ThreadPool::enqueue(std::move(fn));
  }

 private:
  std::atomic<long>& count_;
};

// The headers a service request sets itself; curl adds the rest on its own.
constexpr const char* kOwnHeaders[] = {"Authorization", "Content-Type", "X-Tesk-Plugin",
                                        "X-Tesk-Delivery-Id", "X-Tesk-Signature"};

RecordedRequest Record(int peer, const std::string& origin, const httplib::Request& req) {
  RecordedRequest r;
  r.peer = peer;
  r.method = req.method;
  r.url = origin + req.target;
  for (const char* name : kOwnHeaders) {
    if (req.has_header(name)) r.headers.emplace_back(name, req.get_header_value(name));
  }
  r.body = req.body;
  return r;
}

}  // namespace

void Recorder::Start() {
  std::lock_guard lock(mu_);
  requests_.clear();
  on_ = true;
}

std::vector<RecordedRequest> Recorder::Stop() {
  std::lock_guard lock(mu_);
  on_ = false;
  return std::move(requests_);
}

void Recorder::Add(RecordedRequest r) {
  std::lock_guard lock(mu_);
  if (on_) requests_.push_back(std::move(r));
}

Peer::Peer(const TlsFiles* tls) : tls_(tls != nullptr) {
  if (tls != nullptr) {
    auto server = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
    if (!server->is_valid()) throw std::runtime_error("cannot load the TLS certificate or key");
    server_ = std::move(server);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->new_task_queue = [this] { return new CountingPool(8, connections_); };
  // One connection may carry a whole pass; a host that closes idle
  // connections after a minute is common.
  server_->set_keep_alive_max_count(1'000'000);
  server_->set_keep_alive_timeout(60);
  server_->set_tcp_nodelay(true);
}

Peer::~Peer() { Stop(); }

void Peer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Peer::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string Peer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

long Peer::handshakes() const {
  if (!tls_) return 0;
  return SSL_CTX_sess_accept_good(static_cast<httplib::SSLServer&>(*server_).ssl_context());
}

long Peer::resumed() const {
  if (!tls_) return 0;
  return SSL_CTX_sess_hits(static_cast<httplib::SSLServer&>(*server_).ssl_context());
}

BenchHost::BenchHost(std::string camera, const TlsFiles* tls, Recorder* recorder)
    : Peer(tls), camera_(std::move(camera)), recorder_(recorder) {
  snapshot_ = std::make_shared<const std::string>("\xff\xd8\xff\xe0\xff\xd9");
  const std::string prefix = "/api/plugin/detections/" + camera_;
  server().Get(prefix + "/[0-9]+/snapshot.jpg",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (recorder_ != nullptr && recorder_->on()) recorder_->Add(Record(0, origin(), req));
                 std::shared_ptr<const std::string> body;
                 {
                   std::lock_guard lock(mu_);
                   body = snapshot_;
                 }
                 // Served from the shared buffer: no copy per request.
                 res.set_content_provider(
                     body->size(), "image/jpeg",
                     [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                       return sink.write(body->data() + offset, std::min(length, body->size() - offset));
                     });
               });
  server().Get(prefix, [this](const httplib::Request& req, httplib::Response& res) {
    if (recorder_ != nullptr && recorder_->on()) recorder_->Add(Record(0, origin(), req));
    page_requests_.fetch_add(1);
    std::shared_ptr<const std::string> fixed;
    {
      std::lock_guard lock(mu_);
      fixed = page_;
    }
    if (fixed != nullptr) {
      res.set_content_provider(
          fixed->size(), "application/json",
          [fixed](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(fixed->data() + offset, std::min(length, fixed->size() - offset));
          });
      return;
    }
    const std::int64_t from = std::stoll(req.get_param_value("from"));
    const std::string after = req.get_param_value("after_id");
    const std::size_t limit = std::stoul(req.get_param_value("limit"));
    std::string body = "[";
    {
      std::lock_guard lock(mu_);
      auto it = std::lower_bound(rows_.begin(), rows_.end(), from,
                                 [](const Row& r, std::int64_t t) { return r.time_ms < t; });
      if (!after.empty()) {
        const std::int64_t after_id = std::stoll(after);
        while (it != rows_.end() && it->time_ms == from && it->id <= after_id) ++it;
      }
      for (std::size_t n = 0; it != rows_.end() && n < limit; ++it, ++n) {
        if (n > 0) body += ',';
        body += it->json;
      }
    }
    body += ']';
    res.set_content(std::move(body), "application/json");
  });
  server().Post("/api/plugin/heartbeat", [this](const httplib::Request&, httplib::Response& res) {
    heartbeats_.fetch_add(1);
    res.status = 200;
  });
  Start();
}

BenchHost::~BenchHost() { Stop(); }

void BenchHost::SetPage(std::shared_ptr<const std::string> body) {
  std::lock_guard lock(mu_);
  page_ = std::move(body);
}

void BenchHost::AddDetections(int n, std::int64_t time_ms) {
  std::lock_guard lock(mu_);
  std::int64_t t = rows_.empty() ? time_ms : std::max(time_ms, rows_.back().time_ms + 1);
  for (int i = 0; i < n; ++i, ++t) {
    const std::string id = std::to_string(next_id_);
    const std::string time = std::to_string(t);
    rows_.push_back(Row{t, next_id_,
                        "{\"id\":\"" + id + "\",\"time_ms\":" + time + ",\"playback_ms\":" + time +
                            ",\"channel\":1,\"event_type\":\"object\",\"label\":\"person\","
                            "\"confidence\":0.9,\"source\":\"edge\",\"snapshot_url\":"
                            "\"/api/plugin/detections/" +
                            camera_ + "/" + id + "/snapshot.jpg\"}"});
    ++next_id_;
  }
}

void BenchHost::SetSnapshotSize(std::size_t bytes) {
  std::string jpeg(bytes, '\x5a');
  if (bytes >= 4) {
    jpeg[0] = '\xff';
    jpeg[1] = '\xd8';
    jpeg[bytes - 2] = '\xff';
    jpeg[bytes - 1] = '\xd9';
  }
  auto shared = std::make_shared<const std::string>(std::move(jpeg));
  std::lock_guard lock(mu_);
  snapshot_ = std::move(shared);
}

void BenchHost::Clear() {
  std::lock_guard lock(mu_);
  rows_.clear();
}

std::int64_t BenchHost::first_time_ms() const {
  std::lock_guard lock(mu_);
  return rows_.empty() ? 0 : rows_.front().time_ms;
}

BenchWebhook::BenchWebhook(const TlsFiles* tls, Recorder* recorder) : Peer(tls), recorder_(recorder) {
  server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
    if (recorder_ != nullptr && recorder_->on()) recorder_->Add(Record(1, origin(), req));
    arrived_.fetch_add(1);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !hang_ || stopping_; });
    }
    deliveries_.fetch_add(1);
    res.status = 204;
  });
  Start();
}

BenchWebhook::~BenchWebhook() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  Stop();
}

void BenchWebhook::SetHang(bool hang) {
  {
    std::lock_guard lock(mu_);
    hang_ = hang;
  }
  cv_.notify_all();
}

}  // namespace bench
