// An in-process HTTP server on 127.0.0.1 for tests: real sockets, real HTTP.
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

// PEM files of a server's certificate (chain) and private key.
struct ServerCertificate {
  std::string cert_file;
  std::string key_file;
};

class LoopbackServer {
 public:
  // Set handlers on server() before Start(). With `tls` the server speaks
  // HTTPS with that certificate.
  explicit LoopbackServer(const std::optional<ServerCertificate>& tls = std::nullopt);
  ~LoopbackServer();  // stops the server and joins its thread

  httplib::Server& server() { return *server_; }
  // Binds an ephemeral loopback port and serves on a thread of its own.
  void Start();
  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://..." with TLS
  std::string url() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testing_support
