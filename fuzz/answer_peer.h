// A loopback HTTP peer for the answer-side fuzz target, built for speed: one
// thread for the whole run, one listening socket, no waits but the ones the
// input asks for. A request for "/answer<k>", on any connection, gets the
// input's k-th answer; any other request gets `rest`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fuzz {

class AnswerPeer {
 public:
  // Bytes to write, then a pause before the next piece.
  struct Piece {
    std::string bytes;
    std::chrono::microseconds pause{0};
  };
  struct Answer {
    std::vector<Piece> pieces;
    bool close = true;  // close the connection after it
  };

  AnswerPeer();  // listens on an ephemeral loopback port
  ~AnswerPeer();
  AnswerPeer(const AnswerPeer&) = delete;
  AnswerPeer& operator=(const AnswerPeer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"

  // Starts an input: closes every connection of the one before, and
  // answers the requests to come with `answers`, then `rest`.
  void Begin(std::vector<Answer> answers, std::string rest);
  // Ends an input: closes its connections and lets go of its answers, and
  // returns once the peer holds nothing of it (so that libFuzzer, which
  // counts allocations per input, sees each input free what it took).
  void End();
  // Waits until answer `k` is written whole (or its connection is gone);
  // false when `wait` passed first.
  bool AwaitWritten(std::size_t k, std::chrono::milliseconds wait);

 private:
  struct Connection {
    int fd;
    std::string pending;  // bytes of requests not yet answered
  };
  void Run();
  // Answers every whole request in `c`; false once `c` is to be closed.
  bool AnswerRequests(Connection& c);
  void Write(int fd, const Answer& answer);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: a new input, or the end
  int port_ = 0;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable written_cv_;  // an answer written, or an input ended
  bool stopping_ = false;               // guarded by mu_
  unsigned generation_ = 0;             // guarded by mu_: one per input
  std::vector<Answer> answers_;         // guarded by mu_
  std::string rest_;                    // guarded by mu_
  std::vector<bool> written_;           // by answer; guarded by mu_

  unsigned ended_generation_ = 0;  // guarded by mu_: the latest input let go

  // The peer thread's own.
  unsigned served_generation_ = 0;
  std::vector<Connection> connections_;
};

}  // namespace fuzz
