// A loopback TCP server that answers with raw bytes chosen by the test, for
// peers that misbehave in ways an HTTP server library does not allow:
// endless or dribbled bodies, huge heads, connections cut mid-body, answers
// written out of turn or before the request has arrived whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/loopback_server.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace testing_support {

class RawServer {
 public:
  struct Options {
    // Hand a connection over once its whole request is in; when false, once
    // the head is in, and the handler reads the body itself (ReadBody).
    bool whole_request = true;
    // Speak TLS with this certificate. A connection ends without a
    // close_notify unless the handler sends one (CloseNotify).
    const ServerCertificate* tls = nullptr;
  };

  // One accepted connection, handed to the handler after its request has
  // been read; closed when the handler returns.
  class Connection {
   public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The request head, and as much of the body as has been read.
    const std::string& request() const { return request_; }
    // "GET", "POST", ... from the request line.
    std::string method() const;
    // The request line's target: "/hook", "/path?query".
    std::string target() const;
    // The value of the latest request's first header field `name` (any
    // letter case), without leading blanks; empty when there is none.
    std::string header(std::string_view name) const;
    // Writes all of `bytes`; false once the peer is gone or the server stops.
    bool Send(std::string_view bytes);
    // Waits `d`; false when the server stops meanwhile.
    bool Pause(std::chrono::milliseconds d);
    // Reads the next request on this connection; false once the peer closed
    // it or the server stops.
    bool NextRequest();
    // Reads the rest of the body its Content-Length announced, keeping only
    // its count; false when the peer stops sending it first.
    bool ReadBody();
    // The same, keeping the bytes in request().
    bool ReadWholeBody();
    // Body bytes of the latest request read so far.
    std::size_t body_received() const { return body_received_; }
    // The latest request's head, and as much of its body as has been read.
    std::string_view head() const { return std::string_view(request_).substr(0, head_size_); }
    std::string_view body() const { return std::string_view(request_).substr(head_size_); }
    // Sends the TLS close_notify alert.
    void CloseNotify();
    // Ends the connection with a TCP reset, not a close, once the handler
    // returns.
    void Reset();
    // Waits up to `wait` for the peer to close the connection, dropping what
    // it sends: true once it has, or the server stops; false when `wait`
    // passed first.
    bool AwaitClose(std::chrono::milliseconds wait);
    // The order in which the server accepted this connection, from 0.
    std::size_t number() const { return number_; }

   private:
    friend class RawServer;
    Connection(RawServer& server, int fd, std::size_t number)
        : server_(server), fd_(fd), number_(number) {}
    // Reads at most `n` bytes into `buf`: their count, 0 when nothing came
    // within one tick, -1 once the peer is gone.
    long Read(char* buf, std::size_t n);
    bool ReadRequest();

    RawServer& server_;
    int fd_;
    SSL* ssl_ = nullptr;
    std::size_t number_;
    std::string request_;
    // Bytes read past the end of the latest request: the start of the next.
    std::string pending_;
    bool reset_ = false;
    std::size_t head_size_ = 0;
    std::size_t body_wanted_ = 0;
    std::size_t body_received_ = 0;
  };
  using Handler = std::function<void(Connection&)>;

  // Listens on an ephemeral loopback port and serves each connection on a
  // thread of its own, from now until destruction.
  explicit RawServer(Handler handler) : RawServer(std::move(handler), Options{}) {}
  RawServer(Handler handler, Options options);
  ~RawServer();  // stops every handler at its next Send or Pause, joins all
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>", or https
  // Head and body bytes written to all connections so far.
  std::size_t bytes_sent() const { return sent_.load(); }
  // Connections accepted so far.
  std::size_t connections() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Accept();
  void Serve(int fd, std::size_t number);

  Handler handler_;
  Options options_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe whose write end wakes the accept loop
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> sent_{0};
  mutable std::mutex mu_;
  // One per open connection; those whose connection has ended are joined at
  // the next accept, so that a long run does not pile up ended threads.
  std::vector<Worker> workers_;  // guarded by mu_
  std::size_t accepted_ = 0;     // guarded by mu_
  std::thread acceptor_;
};

}  // namespace testing_support
