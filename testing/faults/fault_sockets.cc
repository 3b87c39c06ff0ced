// The socket points: the executable defines socket, connect, the send and
// receive calls, read and write, poll and ppoll, close, and OpenSSL's
// SSL_read and SSL_write, so that libcurl's and OpenSSL's calls, and its own,
// come here first; each counts the call and then fails it or passes it on to
// the next definition (the sanitizer's or libc's). read and write count only
// on the descriptors socket() returned, so that files and standard error
// cost no points.
#include <dlfcn.h>
#include <errno.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "testing/faults/fault_points.h"

using fault_points::ShouldFail;
using fault_points::Site;

namespace {

// The descriptors socket() returned and close() has not closed yet.
constexpr int kMaxTracked = 1 << 16;
std::atomic<std::uint64_t> socket_bits[kMaxTracked / 64];

void Track(int fd, bool open) {
  if (fd < 0 || fd >= kMaxTracked) return;
  const std::uint64_t bit = std::uint64_t{1} << (fd % 64);
  if (open) {
    socket_bits[fd / 64].fetch_or(bit);
  } else {
    socket_bits[fd / 64].fetch_and(~bit);
  }
}
bool IsSocket(int fd) {
  if (fd < 0 || fd >= kMaxTracked) return false;
  return (socket_bits[fd / 64].load() >> (fd % 64)) & 1;
}

// The next definition of `name` after this executable's; looked up once.
template <typename Fn>
Fn Next(std::atomic<Fn>& slot, const char* name) {
  Fn fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

#define NEXT(name) Next(next_##name, #name)

std::atomic<decltype(&::socket)> next_socket;
std::atomic<decltype(&::connect)> next_connect;
std::atomic<decltype(&::send)> next_send;
std::atomic<decltype(&::sendto)> next_sendto;
std::atomic<decltype(&::sendmsg)> next_sendmsg;
std::atomic<decltype(&::recv)> next_recv;
std::atomic<decltype(&::recvfrom)> next_recvfrom;
std::atomic<decltype(&::recvmsg)> next_recvmsg;
// Spelled out: glibc's fortified declarations of these carry attributes that
// a template argument drops, with a warning.
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PollFn = int (*)(pollfd*, nfds_t, int);
using PpollFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
std::atomic<ReadFn> next_read;
std::atomic<WriteFn> next_write;
std::atomic<PollFn> next_poll;
std::atomic<PpollFn> next_ppoll;
std::atomic<decltype(&::close)> next_close;
std::atomic<decltype(&::SSL_read)> next_SSL_read;
std::atomic<decltype(&::SSL_write)> next_SSL_write;

// Every lookup before main: the confined service makes no new ones.
struct Lookups {
  Lookups() {
    NEXT(socket);
    NEXT(connect);
    NEXT(send);
    NEXT(sendto);
    NEXT(sendmsg);
    NEXT(recv);
    NEXT(recvfrom);
    NEXT(recvmsg);
    NEXT(read);
    NEXT(write);
    NEXT(poll);
    NEXT(ppoll);
    NEXT(close);
    NEXT(SSL_read);
    NEXT(SSL_write);
  }
};
Lookups lookups [[gnu::init_priority(101)]];

// A failed call: -1 with `error` in errno.
int Failed(int error) {
  errno = error;
  return -1;
}

}  // namespace

extern "C" {

int socket(int domain, int type, int protocol) {
  if (ShouldFail(Site::kCreate)) return Failed(EMFILE);
  const int fd = NEXT(socket)(domain, type, protocol);
  Track(fd, true);
  return fd;
}

int connect(int fd, const sockaddr* address, socklen_t length) {
  if (ShouldFail(Site::kConnect)) return Failed(ECONNREFUSED);
  return NEXT(connect)(fd, address, length);
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
  if (ShouldFail(Site::kSend)) return Failed(ECONNRESET);
  return NEXT(send)(fd, data, size, flags);
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to,
               socklen_t length) {
  if (ShouldFail(Site::kSend)) return Failed(ECONNRESET);
  return NEXT(sendto)(fd, data, size, flags, to, length);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  if (ShouldFail(Site::kSend)) return Failed(ECONNRESET);
  return NEXT(sendmsg)(fd, message, flags);
}

ssize_t recv(int fd, void* data, size_t size, int flags) {
  if (ShouldFail(Site::kRecv)) return Failed(ECONNRESET);
  return NEXT(recv)(fd, data, size, flags);
}

ssize_t recvfrom(int fd, void* data, size_t size, int flags, sockaddr* from, socklen_t* length) {
  if (ShouldFail(Site::kRecv)) return Failed(ECONNRESET);
  return NEXT(recvfrom)(fd, data, size, flags, from, length);
}

ssize_t recvmsg(int fd, msghdr* message, int flags) {
  if (ShouldFail(Site::kRecv)) return Failed(ECONNRESET);
  return NEXT(recvmsg)(fd, message, flags);
}

ssize_t read(int fd, void* data, size_t size) {
  if (IsSocket(fd) && ShouldFail(Site::kRecv)) return Failed(ECONNRESET);
  return NEXT(read)(fd, data, size);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (IsSocket(fd) && ShouldFail(Site::kSend)) return Failed(ECONNRESET);
  return NEXT(write)(fd, data, size);
}

int poll(pollfd* fds, nfds_t n, int timeout) {
  if (ShouldFail(Site::kPoll)) return Failed(ENOMEM);
  return NEXT(poll)(fds, n, timeout);
}

int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
  if (ShouldFail(Site::kPoll)) return Failed(ENOMEM);
  return NEXT(ppoll)(fds, n, timeout, mask);
}

int close(int fd) {
  Track(fd, false);
  return NEXT(close)(fd);
}

// A failed TLS read or write looks like a reset below it: -1 with errno set,
// which SSL_get_error reports as SSL_ERROR_SYSCALL.
int SSL_read(SSL* ssl, void* data, int size) {
  if (ShouldFail(Site::kTls)) return Failed(ECONNRESET);
  return NEXT(SSL_read)(ssl, data, size);
}

int SSL_write(SSL* ssl, const void* data, int size) {
  if (ShouldFail(Site::kTls)) return Failed(ECONNRESET);
  return NEXT(SSL_write)(ssl, data, size);
}

}  // extern "C"
