/*
 * Serves scripted HTTP answers from one poll loop on its own thread, while callers only swap the
 * script and wait. Begin and End change the answers under mu_, raise generation_ and write to the
 * eventfd; the loop sees the new number, closes its connections and publishes the number in
 * ended_generation_. Requests are cut from a connection's pending bytes, matched to an answer by
 * the number in their path and marked in written_ once sent. The connections belong to the loop
 * thread, so the destructor closes them only after joining it.
 */
#include "fuzz/answer_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_support.h"

namespace fuzz {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size of the whole request at the front of `bytes` (head, and a body
// of its Content-Length); nullopt while it is not all in.
std::optional<std::size_t> RequestSize(std::string_view bytes) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  // Keeps the last header's line end. The search below wants a line end before the name, so
  // "X-Content-Length:" does not match; 17 is the length of the searched text.
  std::string head(bytes.substr(0, head_end + 2));
  for (char& c : head) c = Lower(c);
  std::size_t body = 0;
  if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    body = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  // With 40 bytes before the blank line and "Content-Length: 5" this is 40 + 4 + 5 = 49; bytes
  // past that belong to the next request.
  const std::size_t size = head_end + 4 + body;
  if (bytes.size() < size) return std::nullopt;
  return size;
}

// k of a request line "GET /answer<k> HTTP/1.1"; nullopt for another.
std::optional<std::size_t> AnswerNumber(std::string_view request) {
  constexpr std::string_view kPrefix = "/answer";
  const std::size_t at = request.find(kPrefix);
  // A match after the first line end lies in a header or the body and does not count. "/answer12"
  // gives 12, and "/answer" without digits gives 0.
  if (at == std::string_view::npos || at > request.find('\n')) return std::nullopt;
  return std::strtoul(request.data() + at + kPrefix.size(), nullptr, 10);
}

}  // namespace

AnswerPeer::AnswerPeer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
  if (listen_fd_ < 0 || wake_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("answer peer: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because Run uses both descriptors without a lock.
  thread_ = std::thread([this] { Run(); });
}

AnswerPeer::~AnswerPeer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  for (const Connection& c : connections_) ::close(c.fd);
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string AnswerPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AnswerPeer::Begin(std::vector<Answer> answers, std::string rest) {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    written_.assign(answers.size(), false);
    answers_ = std::move(answers);
    rest_ = std::move(rest);
  }
  // Begin does not wait for the loop. The wake is pending before it returns, and Run handles a
  // wake before it reads or accepts.
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void AnswerPeer::End() {
  unsigned ended = 0;
  {
    std::lock_guard lock(mu_);
    ended = ++generation_;
    answers_ = {};
    rest_ = {};
    written_ = {};
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  std::unique_lock lock(mu_);
  // Waits for this exact number, so no other Begin or End may run meanwhile: the loop could then
  // publish a later number and skip this one.
  written_cv_.wait(lock, [&] { return ended_generation_ == ended; });
}

bool AnswerPeer::AwaitWritten(std::size_t k, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // While k is past the end of written_, as after End, this stays false and the call lasts the
  // whole of `wait`.
  return written_cv_.wait_for(lock, wait, [&] { return k < written_.size() && written_[k]; });
}

void AnswerPeer::Write(int fd, const Answer& answer) {
  for (const Piece& piece : answer.pieces) {
    std::string_view left = piece.bytes;
    while (!left.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
      // end the process. The call may take only part of the bytes, hence the loop.
      const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client is gone, or holds all it will read
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Sleeps on the loop thread, so other connections and wakes wait too.
    if (piece.pause.count() > 0) std::this_thread::sleep_for(piece.pause);
  }
}

bool AnswerPeer::AnswerRequests(Connection& c) {
  while (const std::optional<std::size_t> size = RequestSize(c.pending)) {
    // SIZE_MAX is past any answer, so a request without a number gets `rest`. The number is read
    // before the erase below removes the request.
    const std::size_t k = AnswerNumber(c.pending).value_or(SIZE_MAX);
    c.pending.erase(0, *size);
    std::optional<Answer> answer;
    std::string rest;
    {
      std::lock_guard lock(mu_);
      if (k < answers_.size()) {
        // Copied so that the sends and pauses of Write run without mu_, which Begin, End and
        // AwaitWritten need.
        answer = answers_[k];
      } else {
        rest = rest_;
      }
    }
    bool keep = true;
    if (answer) {
      Write(c.fd, *answer);
      keep = !answer->close;
    } else {
      Write(c.fd, Answer{{Piece{rest}}, false});
    }
    // Comes before the mark in written_, so a caller released by AwaitWritten finds the connection
    // already shut down. Run closes the descriptor on false.
    if (!keep) ::shutdown(c.fd, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (answer) written_[k] = true;
    }
    written_cv_.notify_all();
    if (!keep) return false;
  }
  return true;
}

void AnswerPeer::Run() {
  for (;;) {
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      std::unique_lock lock(mu_);
      if (stopping_) return;
      // Compares numbers, not wakes, since several eventfd writes can merge into one read. If
      // Begin and End raise 4 to 6 before the loop runs, one turn covers both and publishes 6.
      if (generation_ != served_generation_) {
        // Nothing of the input before carries over.
        served_generation_ = generation_;
        for (const Connection& c : connections_) ::close(c.fd);
        connections_ = {};
        ended_generation_ = generation_;
        lock.unlock();
        written_cv_.notify_all();
        // fds still lists the descriptors just closed, so it has to be built anew.
        continue;
      }
    }
    // Readable connections first: their index in fds is theirs plus 2.
    std::vector<Connection> kept;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = connections_[i];
      bool open = true;
      // Takes hang-ups and errors as well as data; recv then tells which it was.
      if (fds[i + 2].revents != 0) {
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          c.pending.append(buf, static_cast<std::size_t>(n));
          open = AnswerRequests(c);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          open = false;
        }
      }
      if (open) {
        kept.push_back(std::move(c));
      } else {
        ::close(c.fd);
      }
    }
    connections_ = std::move(kept);
    // Accepts only after the loop above, whose indexes rely on connections_ matching fds. One
    // connection is taken per turn; others still queued make the next poll return at once.
    if (fds[1].revents != 0) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Without this, small pieces could be held back and merged, blurring the splits and pauses
        // the input asks for.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connections_.push_back({fd, {}});
      }
    }
  }
}

}  // namespace fuzz
