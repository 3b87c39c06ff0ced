// A loopback TCP server that answers with raw bytes chosen by the test, for
// peers that misbehave in ways an HTTP server library does not allow:
// endless or dribbled bodies, huge heads, connections cut mid-body.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

class RawServer {
 public:
  // One accepted connection, handed to the handler after its request has
  // been read; closed when the handler returns.
  class Connection {
   public:
    // The request head and as much body as its Content-Length announced.
    const std::string& request() const { return request_; }
    // "GET", "POST", ... from the request line.
    std::string method() const;
    // Writes all of `bytes`; false once the peer is gone or the server stops.
    bool Send(std::string_view bytes);
    // Waits `d`; false when the server stops meanwhile.
    bool Pause(std::chrono::milliseconds d);
    // Reads the next request on this connection; false once the peer closed
    // it or the server stops.
    bool NextRequest();
    // The order in which the server accepted this connection, from 0.
    std::size_t number() const { return number_; }

   private:
    friend class RawServer;
    Connection(RawServer& server, int fd, std::size_t number)
        : server_(server), fd_(fd), number_(number) {}
    RawServer& server_;
    int fd_;
    std::size_t number_;
    std::string request_;
  };
  using Handler = std::function<void(Connection&)>;

  // Listens on an ephemeral loopback port and serves each connection on a
  // thread of its own, from now until destruction.
  explicit RawServer(Handler handler);
  ~RawServer();  // stops every handler at its next Send or Pause, joins all
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  // Head and body bytes written to all connections so far.
  std::size_t bytes_sent() const { return sent_.load(); }

 private:
  void Accept();
  void Serve(int fd, std::size_t number);
  bool ReadRequest(int fd, std::string& out);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe whose write end wakes the accept loop
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> sent_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_; one per connection
  std::thread acceptor_;
};

}  // namespace testing_support
