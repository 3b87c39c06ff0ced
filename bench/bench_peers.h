// Loopback peers for the benchmarks: a detection host and a webhook receiver,
// over HTTP or HTTPS, that answer at once, count the TCP connections they
// accept and the TLS handshakes they complete, and can record the requests
// they see so that the floor client can replay the same sequence.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace bench {

// Certificate chain and key for an HTTPS peer (PEM files).
struct TlsFiles {
  std::string cert;
  std::string key;
};

// One request as a peer saw it: enough to send it again byte for byte as
// far as the service chose its parts (method, target, own headers, body).
struct RecordedRequest {
  int peer = 0;  // 0 host, 1 webhook
  std::string method;
  std::string url;  // origin + target
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Collects requests from several peers in the order they arrive.
class Recorder {
 public:
  void Start();
  std::vector<RecordedRequest> Stop();
  bool on() const { return on_.load(std::memory_order_relaxed); }
  void Add(RecordedRequest r);

 private:
  std::atomic<bool> on_{false};
  std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

// An httplib server on 127.0.0.1 with counting.
class Peer {
 public:
  // `tls` null: plain HTTP.
  explicit Peer(const TlsFiles* tls);
  virtual ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string origin() const;  // "http(s)://127.0.0.1:<port>"
  bool tls() const { return tls_; }
  long connections() const { return connections_.load(); }
  // Completed server-side TLS handshakes, full and resumed; 0 over HTTP.
  long handshakes() const;
  long resumed() const;

 protected:
  httplib::Server& server() { return *server_; }
  void Start();
  void Stop();

 private:
  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<long> connections_{0};
  std::thread thread_;
  int port_ = 0;
};

// Serves one camera's detection pages (from, after_id, limit honoured; rows
// in time then id order), its snapshots (all of one size) and heartbeats.
class BenchHost : public Peer {
 public:
  BenchHost(std::string camera, const TlsFiles* tls, Recorder* recorder = nullptr);
  ~BenchHost() override;

  // Appends `n` detections with ids counting on from the last one and times
  // from `time_ms` on (at least one past the last time).
  void AddDetections(int n, std::int64_t time_ms);
  void SetSnapshotSize(std::size_t bytes);
  // Drops every detection; ids go on counting.
  void Clear();
  // Every page request is answered with `body` as it stands (whatever the
  // cursor); null goes back to paging through the detections.
  void SetPage(std::shared_ptr<const std::string> body);
  long page_requests() const { return page_requests_.load(); }
  long heartbeats() const { return heartbeats_.load(); }
  std::int64_t first_time_ms() const;

 private:
  struct Row {
    std::int64_t time_ms;
    std::int64_t id;
    std::string json;
  };
  std::string camera_;
  Recorder* recorder_;
  mutable std::mutex mu_;
  std::vector<Row> rows_;
  std::int64_t next_id_ = 1;
  std::shared_ptr<const std::string> snapshot_;
  std::shared_ptr<const std::string> page_;
  std::atomic<long> page_requests_{0};
  std::atomic<long> heartbeats_{0};
};

// Answers POST /hook with 204 at once, or holds every request while hanging.
class BenchWebhook : public Peer {
 public:
  explicit BenchWebhook(const TlsFiles* tls, Recorder* recorder = nullptr);
  ~BenchWebhook() override;

  std::string url() const { return origin() + "/hook"; }
  long deliveries() const { return deliveries_.load(); }
  long arrived() const { return arrived_.load(); }
  void SetHang(bool hang);

 private:
  Recorder* recorder_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hang_ = false;
  bool stopping_ = false;
  std::atomic<long> deliveries_{0};
  std::atomic<long> arrived_{0};
};

}  // namespace bench
