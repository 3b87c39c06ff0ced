/*
 * Opens a TCP socket on a loopback port that the kernel picks, and lets a test watch a client
 * arrive without answering it. HasConnection only looks at the accept queue; AcceptRequest builds
 * on it to take a connection and read its head. The accepted socket stays open afterwards, so the
 * client keeps waiting.
 */
#include "testing/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/fixture_failure.h"

namespace testing_support {

SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 at bind, which asks for a free port; getsockname must follow to write the
  // chosen one back into `addr`.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    FixtureFailure("silent listener: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (conn_ >= 0) close(conn_);
  if (fd_ >= 0) close(fd_);
}

std::string SilentListener::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

bool SilentListener::HasConnection(std::chrono::milliseconds wait) const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

bool SilentListener::AcceptRequest(std::chrono::milliseconds wait) {
  if (!HasConnection(wait)) return false;
  conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  std::string head;
  char buf[4096];
  // The search covers all of `head`, so a blank line split between two reads is still found.
  while (conn_ >= 0 && head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{conn_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    const ssize_t n = read(conn_, buf, sizeof buf);
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return conn_ >= 0;
}

}  // namespace testing_support
