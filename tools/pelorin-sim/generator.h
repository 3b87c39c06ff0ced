// Produces a stream of synthetic detections for the simulated host: each
// camera gets detections at about the configured rate, stamped with the
// current wall-clock time (kept ascending), with random labels, confidences
// and sources, and ids counting up from 1 across all cameras.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/host_feed.h"

namespace pelorin_sim {

struct GeneratorSettings {
  std::vector<std::string> cameras;
  double rate = 1;  // per second and camera
  std::vector<std::string> labels;
  std::vector<std::string> sources;
  std::uint64_t seed = 0;
};

class DetectionGenerator {
 public:
  // `feed` must outlive the generator.
  DetectionGenerator(GeneratorSettings settings, testing_support::DetectionFeed& feed);
  ~DetectionGenerator();  // stops the thread
  DetectionGenerator(const DetectionGenerator&) = delete;
  DetectionGenerator& operator=(const DetectionGenerator&) = delete;

  // Adds detections on a thread of its own until Stop().
  void Start();
  void Stop();

  // Adds the detections of one frame of `camera` at `now_ms` (one, and now
  // and then a second object in the same frame, sharing its time) and
  // returns them. Times never go back: a clock step backwards reuses the
  // camera's last time. Thread-safe.
  std::vector<testing_support::HostDetection> EmitFrame(const std::string& camera,
                                                        std::int64_t now_ms);

 private:
  void Run();

  GeneratorSettings settings_;
  testing_support::DetectionFeed& feed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::mt19937_64 rng_;
  std::int64_t next_id_ = 1;
  std::vector<std::int64_t> last_time_;  // per camera, by index in settings_.cameras
  std::thread thread_;
};

std::int64_t WallClockMS();

}  // namespace pelorin_sim
