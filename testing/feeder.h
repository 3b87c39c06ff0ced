// The growing feed of the delivery scenarios (property and day runs): a
// thread that adds detections to a host's feed at a set rate, now and then
// a burst longer than a page, of labels and confidences that
// LABELS=person,car with MINIMUM_CONFIDENCE=0.5 keeps or drops, and the
// record of each that the delivery checker needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "testing/delivery_checker.h"
#include "testing/host_feed.h"

namespace testing_support {

// The camera the feeder's detections belong to.
inline constexpr char kFeederCamera[] = "cam-7";

// A generator of its own for each kind of choice, so that one kind's draws
// do not shift another's.
inline std::uint64_t Stream(std::uint64_t seed, std::uint64_t stream) {
  std::uint64_t z = seed + 0x9e3779b97f4a7c15 * (stream + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// Grows the host's feed from its own thread until stopped, and keeps what
// the checker needs of each detection.
class Feeder {
 public:
  Feeder(DetectionFeed& feed, std::uint64_t seed, double per_second)
      : feed_(feed), rng_(seed), per_second_(per_second) {}
  ~Feeder() { Stop(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // Adds `n` detections at once, all at the same time.
  void AddBurst(std::size_t n);
  void Start();
  void Stop();
  std::vector<FeedEntry> Entries() const;
  std::int64_t last_id() const;

 private:
  void Run();

  DetectionFeed& feed_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;  // guarded by mu_
  double per_second_;
  std::int64_t last_id_ = 0;        // guarded by mu_
  std::int64_t last_time_ = 0;      // guarded by mu_
  std::vector<FeedEntry> entries_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
