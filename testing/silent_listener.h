// A loopback port that listens and never accepts on its own: the kernel
// completes each handshake and buffers the request, and no answer comes.
// For clients that must give up, and for programs that must find a port
// taken.
#pragma once

#include <chrono>
#include <string>

namespace testing_support {

class SilentListener {
 public:
  SilentListener();  // a failure to listen is a fixture failure
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>/"
  // True once a connection waits in the accept queue, within `wait`.
  bool HasConnection(std::chrono::milliseconds wait) const;
  // Accepts one connection and reads its request head, leaving the client
  // waiting for an answer. False when none came within `wait`.
  bool AcceptRequest(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
