// A TCP forwarder on 127.0.0.1 in front of a loopback server, through which
// a test shows the client a peer's restart (every connection cut, the port
// open again at once) or outage (the port closed, connections refused) while
// the server behind it goes on recording.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "plugins/internal/base/error.h"

namespace testing_support {

class TcpGate {
 public:
  explicit TcpGate(int target_port) : target_port_(target_port) {}
  ~TcpGate() { Close(); }
  TcpGate(const TcpGate&) = delete;
  TcpGate& operator=(const TcpGate&) = delete;

  // Listens: the first time on a port the system picks, then on that port
  // again.
  [[nodiscard]] base::Status Open();
  // Stops listening and cuts every connection it forwards.
  void Close();
  // Close, then Open.
  [[nodiscard]] base::Status Restart();

  int port() const { return port_; }
  long connections() const { return connections_.load(); }

 private:
  struct Link {
    int client = -1, server = -1;
    std::thread pump;
  };
  void Accept(int listener);
  static void Pump(int client, int server, const std::atomic<bool>& stop);

  const int target_port_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Link>> links_;  // guarded by mu_
};

}  // namespace testing_support
