/*
 * Forwards TCP connections from one loopback port to another, so that the link between two peers
 * can be cut and restored at will. Open binds the listener and starts the acceptor thread; Accept
 * dials the target for each client and gives the pair a thread of its own in Pump. Close raises
 * stop_, joins the acceptor and then the pumps, and closes a pair's sockets only after its pump
 * has ended, so no pump touches a reused descriptor. port_ survives Close, which is how a later
 * Open returns to the same port.
 */
#include "testing/tcp_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testing_support {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

}  // namespace

base::Status TcpGate::Open() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::Wrap("gate: socket", base::ErrnoError(errno)));
  // The same port again, past the connections it cut that wait in TIME_WAIT.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = Loopback(port_);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    close(fd);
    return base::Fail(
        base::Error::Wrap("gate: listen on port " + std::to_string(port_), base::ErrnoError(err)));
  }
  port_ = ntohs(addr.sin_port);
  listener_ = fd;
  // Cleared before the thread starts; after a Close it is still true, and the new acceptor would
  // leave its loop at once.
  stop_ = false;
  acceptor_ = std::thread([this, fd] { Accept(fd); });
  return {};
}

void TcpGate::Close() {
  if (listener_ < 0) return;
  stop_ = true;
  shutdown(listener_, SHUT_RDWR);  // wakes the acceptor
  acceptor_.join();
  close(listener_);
  listener_ = -1;
  // With the acceptor joined, no link can be added any more. The list is moved out so that the
  // joins run without holding mu_.
  std::vector<std::unique_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    links.swap(links_);
  }
  for (auto& link : links) {
    link->pump.join();
    close(link->client);
    close(link->server);
  }
}

base::Status TcpGate::Restart() {
  Close();
  return Open();
}

void TcpGate::Accept(int listener) {
  while (!stop_) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = Loopback(target_port_);
    if (server < 0 ||
        connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      if (server >= 0) close(server);
      close(client);
      continue;
    }
    ++connections_;
    auto link = std::make_unique<Link>();
    link->client = client;
    link->server = server;
    link->pump = std::thread([this, client, server] { Pump(client, server, stop_); });
    std::lock_guard lock(mu_);
    links_.push_back(std::move(link));
  }
}

// Copies bytes both ways until either side closes or the gate closes; a
// half close is passed on.
void TcpGate::Pump(int client, int server, const std::atomic<bool>& stop) {
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  const int peer[2] = {server, client};
  bool open[2] = {true, true};
  char buf[16384];
  while (!stop && (open[0] || open[1])) {
    // The 100 ms timeout bounds how long an idle pump takes to notice stop.
    if (poll(fds, 2, 100) < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno != ECONNRESET) continue;
        open[i] = false;
        // Even with no events requested, poll still reports POLLHUP and POLLERR; the open flag is
        // what keeps an ended side from being read again.
        fds[i].events = 0;
        shutdown(peer[i], SHUT_WR);
        if (n < 0) return;  // a reset is passed on as the end of both ways
        continue;
      }
      // send may take fewer bytes than asked, so the rest is offered again. MSG_NOSIGNAL turns a
      // vanished peer into an error return where SIGPIPE would end the process.
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t w =
            send(peer[i], buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += w;
      }
    }
  }
  // Cut: both ends see a reset rather than a clean end.
  if (stop) {
    // Linger on with a time of zero makes the close that follows in Close discard unsent data and
    // send a reset.
    const linger reset{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
}

}  // namespace testing_support
