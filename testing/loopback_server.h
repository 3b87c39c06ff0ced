// An in-process HTTP(S) server on 127.0.0.1: real sockets, real HTTP. It
// counts the TCP connections it accepts and the TLS handshakes it completes,
// so that a benchmark can tell how many connections a client opened.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "plugins/internal/base/error.h"

namespace testing_support {

// PEM files of a server's certificate (chain) and private key.
struct ServerCertificate {
  std::string cert_file;
  std::string key_file;
};

// How long a client may keep an idle connection open, and for how many
// requests. The server's stop waits for an idle connection until `idle`
// passes, so peers that clients leave connected keep it short.
struct KeepAlive {
  std::size_t max_requests = 5;
  std::chrono::seconds idle{5};
  // Connections served at once: each, kept alive or not, holds one handler
  // thread for as long as it stays open. As many as cpp-httplib uses by
  // default on a small machine, enough for the requests a test holds open.
  std::size_t handler_threads = 8;
};

class LoopbackServer {
 public:
  // With `tls` the server speaks HTTPS with that certificate; a certificate
  // that cannot be loaded makes Start fail.
  explicit LoopbackServer(const std::optional<ServerCertificate>& tls = std::nullopt,
                          KeepAlive keep_alive = {});
  ~LoopbackServer();  // stops the server and joins its thread
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Handlers are set here before Start().
  httplib::Server& server() { return *server_; }
  // Calls `observe` with every request (its body included) once it has been
  // handled and before its answer goes out, on the request's thread; set
  // before Start(). A client that waits for each answer sees its requests
  // observed in the order it sent them.
  void Observe(std::function<void(const httplib::Request&)> observe);

  // Binds 127.0.0.1:`port` (0: a port the system picks) and serves on a
  // thread of its own. The error names the port: "cannot listen on
  // 127.0.0.1 (port 8080)".
  [[nodiscard]] base::Status Start(int port = 0);
  void Stop();

  int port() const { return port_; }
  bool tls() const { return tls_; }
  // "http://127.0.0.1:<port>", or "https://..." with TLS
  std::string url() const;

  // TCP connections accepted so far.
  long connections() const { return connections_->load(); }
  // Server-side TLS handshakes completed so far, full and resumed; 0 over HTTP.
  long tls_handshakes() const;
  // Of those, the resumed ones.
  long tls_resumed() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  // Shared with the server's task queue, which the server may destroy late.
  std::shared_ptr<std::atomic<long>> connections_ = std::make_shared<std::atomic<long>>(0);
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testing_support
