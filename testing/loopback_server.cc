#include "testing/loopback_server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace testing_support {
namespace {

// cpp-httplib hands every accepted connection to its task queue once, so
// counting the hand-overs counts the TCP connections.
class CountingPool : public httplib::ThreadPool {
 public:
  CountingPool(std::size_t threads, std::shared_ptr<std::atomic<long>> count)
      : ThreadPool(threads), count_(std::move(count)) {}
  void enqueue(std::function<void()> fn) override {
    count_->fetch_add(1);
    ThreadPool::enqueue(std::move(fn));
  }

 private:
  std::shared_ptr<std::atomic<long>> count_;
};

}  // namespace

LoopbackServer::LoopbackServer(const std::optional<ServerCertificate>& tls, KeepAlive keep_alive)
    : tls_(tls.has_value()) {
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->new_task_queue = [count = connections_, threads = keep_alive.handler_threads] {
    return new CountingPool(threads, count);
  };
  server_->set_keep_alive_max_count(keep_alive.max_requests);
  server_->set_keep_alive_timeout(keep_alive.idle.count());
  // Headers and body go out in separate writes; without this each answer
  // can stall ~40 ms on delayed acknowledgements.
  server_->set_tcp_nodelay(true);
  // cpp-httplib's default sets SO_REUSEPORT, which lets a second server
  // listen on a port that one already holds and take half its connections.
  // SO_REUSEADDR alone still binds over connections in TIME_WAIT, never
  // beside a listener.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Observe(std::function<void(const httplib::Request&)> observe) {
  server_->set_post_routing_handler(
      [observe = std::move(observe)](const httplib::Request& req, httplib::Response&) {
        observe(req);
      });
}

base::Status LoopbackServer::Start(int port) {
  const std::string which = port == 0 ? "any port" : "port " + std::to_string(port);
  if (!server_->is_valid()) {
    return base::Fail("cannot load the server certificate or key for 127.0.0.1 (" + which + ")");
  }
  errno = 0;
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) {
    port_ = 0;
    // The failed bind's errno survives cpp-httplib's clean-up (a close that
    // succeeds leaves errno alone).
    const int err = errno;
    std::string cause = "cannot listen on 127.0.0.1 (" + which + ")";
    if (err == EADDRINUSE) {
      cause += ": another program listens on it";
    } else if (err != 0) {
      cause += ": " + base::ErrnoError(err).message();
    }
    return base::Fail(cause);
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void LoopbackServer::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

long LoopbackServer::tls_handshakes() const {
  if (!tls_) return 0;
  return SSL_CTX_sess_accept_good(static_cast<httplib::SSLServer&>(*server_).ssl_context());
}

long LoopbackServer::tls_resumed() const {
  if (!tls_) return 0;
  return SSL_CTX_sess_hits(static_cast<httplib::SSLServer&>(*server_).ssl_context());
}

}  // namespace testing_support
