#include "tools/pelorin-sim/http_listener.h"

#include <chrono>

namespace pelorin_sim {

HttpListener::HttpListener() : server_(std::make_unique<httplib::Server>()) {
  // An idle kept-alive connection holds up Stop() for as long as this, so it
  // is kept short; clients simply reconnect.
  server_->set_keep_alive_timeout(1);
  // Headers and body go out in separate writes; without this, delayed
  // acknowledgements add tens of milliseconds to every answer.
  server_->set_tcp_nodelay(true);
}

HttpListener::~HttpListener() { Stop(); }

base::Status HttpListener::Start(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) {
    const std::string which = port == 0 ? "any port" : "port " + std::to_string(port);
    port_ = 0;
    return base::Fail("cannot listen on 127.0.0.1 (" + which + ")");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void HttpListener::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpListener::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace pelorin_sim
