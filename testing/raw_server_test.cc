// The raw server as a receiver that records what it reads needs it: a
// request sent right behind another is not lost, a body is kept when asked,
// and a reset reaches the client as one.
#include "testing/raw_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait_until.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// A plain client socket connected to `port` on 127.0.0.1.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  bool Write(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the peer closes or resets; errno of the end (0: a close).
  int ReadToEnd(std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n == 0) return 0;
      if (n < 0) return errno;
      into.append(buf, static_cast<std::size_t>(n));
    }
  }
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  bool connected_ = false;
};

const std::string kPost = "POST /hook HTTP/1.1\r\nContent-Length: 5\r\n\r\n";

TEST(RawServer, KeepsARequestThatArrivedBehindTheOneBeforeIt) {
  for (bool whole_request : {true, false}) {
    SCOPED_TRACE(whole_request ? "whole requests" : "heads");
    std::mutex mu;
    std::vector<std::string> bodies;
    RawServer server(
        [&](RawServer::Connection& c) {
          do {
            if (!c.ReadWholeBody()) return;
            {
              std::lock_guard lock(mu);
              bodies.emplace_back(c.body());
            }
            c.Send("HTTP/1.1 204 No Content\r\n\r\n");
          } while (c.NextRequest());
        },
        {.whole_request = whole_request});
    {
      Client client(server.port());
      ASSERT_TRUE(client.connected());
      // Three requests in one write, the last one's body in a second.
      ASSERT_TRUE(client.Write(kPost + "first" + kPost + "secon" + kPost + "th"));
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(client.Write("ird"));
      client.ShutdownWrite();
      std::string answers;
      EXPECT_EQ(client.ReadToEnd(answers), 0);
      EXPECT_EQ(answers.size(), 3 * std::string("HTTP/1.1 204 No Content\r\n\r\n").size());
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "secon", "third"}));
  }
}

TEST(RawServer, ResetsAndAwaitsTheClientsClose) {
  std::atomic<bool> closed{false};
  RawServer server([&](RawServer::Connection& c) {
    if (c.body() == "reset") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart");
      c.Reset();
      return;
    }
    while (!c.AwaitClose(100ms)) {
    }
    closed = true;
  });
  {
    Client client(server.port());
    ASSERT_TRUE(client.Write(kPost + "reset"));
    std::string got;
    EXPECT_EQ(client.ReadToEnd(got), ECONNRESET);
  }
  {
    Client client(server.port());
    ASSERT_TRUE(client.Write(kPost + "stall"));
    client.ShutdownWrite();
  }
  EXPECT_TRUE(WaitUntil([&] { return closed.load(); }));
  EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace testing_support
