// A webhook receiver on 127.0.0.1 that misbehaves at random, request by
// request, from a seeded generator: it refuses, resets before and after the
// head, closes without an answer, stalls until the client gives up, answers
// before it has read the body, sends bodies that never end, puts lines that
// start with "HTTP/" inside its heads, follows an answer with an unasked
// second one, and redirects to itself. It records exactly what it read and
// wrote on each connection, in order, for the delivery checker; until told
// to behave well, after which it answers every request 204 at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/delivery_checker.h"
#include "testing/loopback_server.h"
#include "testing/raw_server.h"

namespace testing_support {

struct MisbehavingReceiverOptions {
  std::string camera{};  // the delivery ids it expects: "<camera>:detection:<id>"
  std::string secret{};  // the signing secret
  // The snapshot each delivery must carry; none: no snapshot expected.
  std::function<std::string(std::int64_t id)> snapshot{};
  const ServerCertificate* tls = nullptr;
  std::uint64_t seed = 0;
  // Weight of a stall, against about 100 for all behaviours together: a
  // stall holds the service until its 20 s limit, or until it is killed.
  double stall_weight = 0.5;
};

class MisbehavingReceiver {
 public:
  explicit MisbehavingReceiver(MisbehavingReceiverOptions options);
  ~MisbehavingReceiver();
  MisbehavingReceiver(const MisbehavingReceiver&) = delete;
  MisbehavingReceiver& operator=(const MisbehavingReceiver&) = delete;

  std::string url() const { return server_->url() + "/hook"; }

  // From now on each request is answered 204 at once; a stall or a body that
  // never ends, under way, is cut off.
  void BehaveWell() { well_behaved_ = true; }
  // Stops serving, once every connection has ended or been cut off, and
  // returns what was read and written.
  std::vector<ReceiverConnection> Finish();

  // How often each behaviour was chosen, by name.
  std::map<std::string, long> Behaviours() const;
  long requests() const { return requests_.load(); }
  std::size_t connections() const { return server_->connections(); }

 private:
  struct Plan;
  void Serve(RawServer::Connection& c);
  Plan Choose();
  // Carries out `plan` for the request just read, the `request`-th of
  // connection record `conn`; false when the connection is to end.
  bool Act(RawServer::Connection& c, std::size_t conn, std::size_t request, const Plan& plan);
  // Writes `head` and `body` as one answer with final status `status`, meant
  // for `request` (none: unasked), and records it; false when the peer is gone.
  bool Answer(RawServer::Connection& c, std::size_t conn, std::optional<std::size_t> request,
              int status, const std::string& head, const std::string& body,
              const std::string& note);
  // Records an answer to `request` of which only `bytes`, part of a head,
  // were written.
  void AnswerCut(RawServer::Connection& c, std::size_t conn, std::size_t request,
                 const std::string& bytes, const std::string& note);
  // Chunks of a body until the peer goes, or the receiver behaves well.
  void Endless(RawServer::Connection& c);
  // Waits until the peer closes, or the receiver behaves well.
  void Stall(RawServer::Connection& c);
  std::uint64_t Tick() { return ++clock_; }
  double Elapsed() const;
  void Count(const std::string& behaviour);

  MisbehavingReceiverOptions options_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<bool> well_behaved_{false};
  std::atomic<std::uint64_t> clock_{0};
  std::atomic<long> requests_{0};
  mutable std::mutex mu_;
  std::mt19937_64 rng_;                     // guarded by mu_
  std::vector<ReceiverConnection> record_;  // guarded by mu_
  std::map<std::string, long> behaviours_;  // guarded by mu_
  std::unique_ptr<RawServer> server_;       // last: stopped first
};

}  // namespace testing_support
