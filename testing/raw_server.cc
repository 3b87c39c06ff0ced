/*
 * Runs a loopback listener whose acceptor thread starts one worker thread per connection, and the
 * worker performs any TLS handshake, reads the first request and calls the handler. Accepted
 * sockets are non-blocking: reads, writes and handshakes wait in short polls, so they notice the
 * stop flag the destructor sets. The handler drives the rest through its Connection, which keeps
 * surplus input for the next request and hides whether the bytes pass through TLS. The worker
 * closes the socket after the Connection is gone, and the destructor joins the acceptor before the
 * workers.
 */
#include "testing/raw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "testing/fixture_failure.h"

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

// Starts at the first line break, so the request line is never taken for a field. The blank line
// that ends a head has no colon and is skipped.
std::string HeaderIn(std::string_view head, std::string_view name) {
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

// Waits up to one tick for `events` on `fd`: 1 when ready, 0 when not yet,
// -1 on an error of poll.
int AwaitTick(int fd, short events) {
  pollfd p{fd, events, 0};
  const int ready = poll(&p, 1, kTickMs);
  // An interrupted poll counts as a tick in which nothing came, so callers go round again and look
  // at the stop flag.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  return ready;
}

// What a TLS call that did not complete waits for: POLLIN, POLLOUT, or 0
// when the connection is broken.
short TlsWait(SSL* ssl, int rc) {
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      return POLLIN;
    case SSL_ERROR_WANT_WRITE:
      return POLLOUT;
    default:
      return 0;
  }
}

}  // namespace

// Frees only the TLS state; the descriptor stays open for Serve to close.
RawServer::Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

std::string RawServer::Connection::method() const { return request_.substr(0, request_.find(' ')); }

std::string RawServer::Connection::target() const {
  const std::size_t start = request_.find(' ');
  if (start == std::string::npos) return std::string();
  const std::size_t end = request_.find_first_of(" \r\n", start + 1);
  // For "GET /hook HTTP/1.1" start is 3 and end is 9, so five characters from index 4 give
  // "/hook".
  return request_.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

std::string RawServer::Connection::header(std::string_view name) const {
  return HeaderIn(head(), name);
}

bool RawServer::Connection::Send(std::string_view bytes) {
  short wait = POLLOUT;
  while (!bytes.empty()) {
    if (server_.stopping_) return false;
    const int ready = AwaitTick(fd_, wait);
    if (ready < 0) return false;
    if (ready == 0) continue;
    long n = 0;
    if (ssl_ != nullptr) {
      // SSL_write takes an int length, so one call is offered at most 1 MiB.
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      n = SSL_write(ssl_, bytes.data(), chunk);
      if (n <= 0) {
        // A TLS write may have to wait for input. The retry passes the same pointer and length, as
        // OpenSSL expects, because bytes has not been advanced.
        wait = TlsWait(ssl_, static_cast<int>(n));
        if (wait == 0) return false;
        continue;
      }
      // An earlier round may have left POLLIN here; without this the next write could wait for
      // input that never comes.
      wait = POLLOUT;
    } else {
      n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
    }
    // Counts the handler's bytes as they are accepted for sending; under TLS that is the
    // plaintext, without record overhead.
    server_.sent_ += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return !server_.stopping_;
}

long RawServer::Connection::Read(char* buf, std::size_t n) {
  if (ssl_ != nullptr) {
    // Bytes OpenSSL has already decrypted do not make the socket readable, so polling first would
    // stall on data that is at hand.
    short wait = SSL_pending(ssl_) > 0 ? 0 : POLLIN;
    for (;;) {
      if (wait != 0) {
        const int ready = AwaitTick(fd_, wait);
        if (ready <= 0) return ready;
      }
      const int got = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      if (got > 0) return got;
      wait = TlsWait(ssl_, got);
      if (wait == 0) return -1;
    }
  }
  const int ready = AwaitTick(fd_, POLLIN);
  if (ready <= 0) return ready;
  const ssize_t got = read(fd_, buf, n);
  if (got < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  // End of stream becomes -1, because 0 already means that nothing came within the tick.
  return got == 0 ? -1 : static_cast<long>(got);
}

bool RawServer::Connection::Pause(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (server_.stopping_) return false;
    // Sleeps in slices so that a stop is noticed soon: a pause of 120 ms sleeps about 50, 50 and
    // 20 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(kTickMs), until - std::chrono::steady_clock::now()));
  }
  return !server_.stopping_;
}

// Begins with the bytes held back from the previous read, which may already be a whole request.
// When whole_request is false, the handler must read the current body first, or its unread bytes
// would be parsed as the next head.
bool RawServer::Connection::NextRequest() {
  request_ = std::move(pending_);
  pending_.clear();
  return ReadRequest();
}

bool RawServer::Connection::ReadRequest() {
  head_size_ = 0;
  body_wanted_ = 0;
  body_received_ = 0;
  char buf[16384];
  for (;;) {
    // The buffer is examined before the first read, so a request already held in request_ returns
    // without waiting on the socket.
    if (head_size_ == 0) {
      const std::size_t end = request_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head_size_ = end + 4;
        // Without a Content-Length the value is empty and strtoul gives 0, so the request is
        // complete at the end of its head.
        body_wanted_ = std::strtoul(
            HeaderIn(std::string_view(request_).substr(0, head_size_), "Content-Length").c_str(),
            nullptr, 10);
      }
    }
    if (head_size_ != 0) {
      // A client that sends its next request before it has read the answer
      // to this one (or in the same write) must not lose it.
      const std::size_t end = head_size_ + body_wanted_;
      // With a head of 100 bytes, a Content-Length of 20 and 150 bytes read, end is 120: 30 bytes
      // move to pending_ and body_received_ becomes 20.
      if (request_.size() > end) {
        pending_.assign(request_, end);
        request_.resize(end);
      }
      body_received_ = request_.size() - head_size_;
      if (!server_.options_.whole_request || body_received_ >= body_wanted_) return true;
    }
    if (server_.stopping_) return false;
    const long n = Read(buf, sizeof buf);
    if (n < 0) return false;
    request_.append(buf, static_cast<std::size_t>(n));
  }
}

bool RawServer::Connection::ReadBody() {
  char buf[65536];
  while (body_received_ < body_wanted_) {
    if (server_.stopping_) return false;
    // Asking for no more than the body still lacks leaves a following request unread on the
    // socket. A silent peer yields 0 and the loop goes on until it sends, closes or the server
    // stops.
    const long n = Read(buf, std::min(sizeof buf, body_wanted_ - body_received_));
    if (n < 0) return false;
    body_received_ += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawServer::Connection::ReadWholeBody() {
  char buf[65536];
  while (body_received_ < body_wanted_) {
    if (server_.stopping_) return false;
    const long n = Read(buf, std::min(sizeof buf, body_wanted_ - body_received_));
    if (n < 0) return false;
    request_.append(buf, static_cast<std::size_t>(n));
    body_received_ += static_cast<std::size_t>(n);
  }
  return true;
}

void RawServer::Connection::CloseNotify() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
}

// Only prepares the reset: it goes out when Serve closes the descriptor, so the handler can still
// send after this call.
void RawServer::Connection::Reset() {
  // Closing with a zero linger time sends a reset instead of a FIN.
  const linger abort{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  reset_ = true;
}

bool RawServer::Connection::AwaitClose(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  char buf[16384];
  while (!server_.stopping_) {
    // Read returns within about a tick on a quiet connection, so the deadline can be overrun by
    // roughly that much. Even a zero wait makes one read.
    if (Read(buf, sizeof buf) < 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
  return true;
}

RawServer::RawServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options), tls_(nullptr, &SSL_CTX_free) {
  if (options_.tls != nullptr) {
    tls_.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_ ||
        SSL_CTX_use_certificate_chain_file(tls_.get(), options_.tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_.get(), options_.tls->key_file.c_str(), SSL_FILETYPE_PEM) !=
            1) {
      FixtureFailure("raw server: cannot load the TLS certificate");
    }
    // Lets SSL_write return after a single record, so Send can look at the stop flag and update
    // its count in the middle of a large chunk.
    SSL_CTX_set_mode(tls_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address asks for port 0, so the kernel picks a free one and getsockname reads it back for
  // port_.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    FixtureFailure("raw server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because Accept uses the listening socket, the pipe and the TLS context at once.
  acceptor_ = std::thread([this] { Accept(); });
}

RawServer::~RawServer() {
  // Set before the pipe is written, since the acceptor sleeps in poll without a timeout; workers
  // find the flag at their next tick. A handler that never returns would block the joins below.
  stopping_ = true;
  const char byte = 0;
  (void)!write(wake_[1], &byte, 1);
  acceptor_.join();
  // No new worker starts once the acceptor is gone.
  for (Worker& w : workers_) w.thread.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string RawServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::size_t RawServer::connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void RawServer::Accept() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Joins before erasing, because destroying a joinable std::thread terminates the process. The
    // flag is set as the worker's last step, so the join hardly waits while the lock is held.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    const std::size_t number = accepted_++;
    // Shared between the worker and its entry, so the flag stays put when the vector moves its
    // elements.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, number, done] {
                          Serve(fd, number);
                          *done = true;
                        }),
                        done});
  }
}

void RawServer::Serve(int fd, std::size_t number) {
  // OpenSSL writes with write(), which raises SIGPIPE on a connection the
  // peer has closed; blocked in this thread, it only fails the write.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  bool reset = false;
  {
    Connection c(*this, fd, number);
    bool ready = true;
    if (tls_) {
      c.ssl_ = SSL_new(tls_.get());
      ready = c.ssl_ != nullptr && SSL_set_fd(c.ssl_, fd) == 1;
      // The handshake is retried whenever the socket is ready or a tick has passed; a broken
      // connection or a stop ends it, and the handler is then not called.
      while (ready) {
        const int rc = SSL_accept(c.ssl_);
        if (rc == 1) break;
        const short wait = TlsWait(c.ssl_, rc);
        ready = wait != 0 && !stopping_ && AwaitTick(fd, wait) >= 0;
      }
    }
    if (ready && c.ReadRequest()) handler_(c);
    // Copied out because the Connection ends with this block, which frees its TLS state before the
    // descriptor is closed.
    reset = c.reset_;
  }
  // A shutdown would send a FIN before the reset.
  if (!reset) shutdown(fd, SHUT_RDWR);
  close(fd);
}

}  // namespace testing_support
