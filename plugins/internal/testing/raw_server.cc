/*
 * Serves raw TCP connections on loopback: one thread accepts, and each connection gets a worker
 * that reads a request, runs the handler and closes the socket. Waits for a peer are cut into
 * short polls so that workers notice stopping_, while the accept loop sleeps without a timeout and
 * is woken through a pipe. Destruction sets the flag, wakes and joins the acceptor, then joins the
 * workers before closing the listening socket and the pipe.
 */
#include "plugins/internal/testing/raw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "plugins/internal/testing/fixture_failure.h"

namespace testing_support {
namespace {

// How often blocked reads, writes and pauses look at the stop flag.
constexpr int kTickMs = 50;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Returns the value of the first header whose name matches without regard to case, or an empty
// string if there is none. For "GET / HTTP/1.1\r\nContent-Length: 12\r\n\r\n" and "content-length"
// it returns "12".
std::string HeaderIn(std::string_view head, std::string_view name) {
  // The first line break ends the request line, so the search starts at the headers after it.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualFold(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return std::string();
}

}  // namespace

std::string RawServer::Connection::method() const { return request_.substr(0, request_.find(' ')); }

bool RawServer::Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_.stopping_) return false;
    pollfd p{fd_, POLLOUT, 0};
    const int ready = poll(&p, 1, kTickMs);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout or an interrupted poll goes round again, which checks stopping_ before the next
    // wait.
    if (ready <= 0) continue;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    server_.sent_ += static_cast<std::size_t>(n);
    // send() may take part of the data; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return !server_.stopping_;
}

bool RawServer::Connection::Pause(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (server_.stopping_) return false;
    // Sleeps for one tick or the time left, whichever is shorter: a 120 ms pause takes about 50,
    // 50 and 20 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(kTickMs), until - std::chrono::steady_clock::now()));
  }
  return !server_.stopping_;
}

bool RawServer::Connection::NextRequest() {
  request_.clear();
  return server_.ReadRequest(fd_, request_);
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so the kernel picks a free one; getsockname() then writes it back
  // into addr for port_.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    FixtureFailure("raw server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

RawServer::~RawServer() {
  // The flag must be set before the wake-up byte, and both before the joins, or the threads would
  // have no reason to end.
  stopping_ = true;
  const char byte = 0;
  (void)!write(wake_[1], &byte, 1);
  acceptor_.join();
  // No new worker starts once the acceptor is gone.
  for (std::thread& t : workers_) t.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawServer::Accept() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (p[1].revents & POLLIN) != 0) return;
    // An interrupted poll also lands here, with revents still zero, and polls again.
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Finished threads stay in workers_ until destruction, so its size is the count of connections
    // accepted before: 0 for the first, 1 for the second.
    const std::size_t number = workers_.size();
    workers_.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

bool RawServer::ReadRequest(int fd, std::string& out) {
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  char buf[4096];
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        head_end += 4;
        // A missing Content-Length converts to 0, so the request ends with its head; a 60-byte
        // head announcing 12 bytes needs 72.
        want = head_end + std::strtoul(HeaderIn(out.substr(0, head_end), "Content-Length").c_str(),
                                       nullptr, 10);
      }
    }
    // Checked before each read, so a complete request returns at once and does not wait for more
    // bytes.
    if (head_end != std::string::npos && out.size() >= want) return true;
    if (stopping_) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, kTickMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    // Zero means the peer closed before the request was complete, which counts as failure like a
    // read error.
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void RawServer::Serve(int fd, std::size_t number) {
  Connection c(*this, fd, number);
  // The handler does not run for a request that was cut short; the socket is closed either way.
  if (ReadRequest(fd, c.request_)) handler_(c);
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

}  // namespace testing_support
