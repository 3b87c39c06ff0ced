/*
 * Runs an httplib server on a background thread: the constructor picks plain HTTP or HTTPS,
 * Start() binds on the caller's thread and serves on thread_, and Stop() ends and joins it.
 */
#include "plugins/internal/testing/loopback_server.h"

#include <chrono>
#include <stdexcept>

namespace testing_support {

LoopbackServer::LoopbackServer(const std::optional<ServerCertificate>& tls)
    : tls_(tls.has_value()) {
  if (!tls) {
    server_ = std::make_unique<httplib::Server>();
    return;
  }
  auto server = std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
  if (!server->is_valid()) throw std::runtime_error("cannot load the test server certificate");
  server_ = std::move(server);
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Start() {
  // Without it each response can stall ~40 ms on delayed acknowledgements.
  server_->set_tcp_nodelay(true);
  // Binding here, before the thread starts, means port_ and url() are settled and a failure throws
  // to the caller.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::Stop() {
  // thread_ is not joinable before Start() or after an earlier Stop(), so a repeated call, such as
  // the destructor's, does nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

}  // namespace testing_support
