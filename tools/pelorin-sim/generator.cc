/*
 * Feeds random detections into a DetectionFeed, from a worker thread or through direct calls to
 * EmitFrame. The worker keeps one due time per camera, sleeps until the earliest, emits that
 * camera's frame and moves its due time on by a jittered interval. One mutex guards the random
 * engine, the ids, the last times and the stop flag, so both routes draw from the same sequences.
 */
#include "tools/pelorin-sim/generator.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pelorin_sim {

std::int64_t WallClockMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DetectionGenerator::DetectionGenerator(GeneratorSettings settings,
                                       testing_support::DetectionFeed& feed)
    : settings_(std::move(settings)),
      feed_(feed),
      rng_(settings_.seed),
      last_time_(settings_.cameras.size(), 0) {}

DetectionGenerator::~DetectionGenerator() { Stop(); }

void DetectionGenerator::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  // Cleared before the thread starts, or a restart after Stop() would end Run at once.
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void DetectionGenerator::Stop() {
  {
    // Set under the mutex so that the worker cannot miss it between testing the flag and going to
    // sleep. The lock is released before the join, because Run needs it to finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<testing_support::HostDetection> DetectionGenerator::EmitFrame(const std::string& camera,
                                                                          std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  const auto index = static_cast<std::size_t>(
      std::find(settings_.cameras.begin(), settings_.cameras.end(), camera) -
      settings_.cameras.begin());
  // An unknown camera leaves index equal to the size, and nothing is emitted.
  if (index >= settings_.cameras.size()) return {};
  std::int64_t& last = last_time_[index];
  // If the clock steps from 5000 back to 4200, this camera stays at 5000 until the clock passes
  // it.
  last = std::max(last, now_ms);

  auto pick = [this](const std::vector<std::string>& from) -> const std::string& {
    // The list must not be empty, or size() - 1 would wrap around.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
  };
  std::uniform_real_distribution<double> unit(0, 1);
  // Two objects in one frame share its time; their ids keep them apart.
  const int objects = unit(rng_) < 0.15 ? 2 : 1;
  std::vector<testing_support::HostDetection> frame;
  for (int i = 0; i < objects; ++i) {
    testing_support::HostDetection d;
    d.camera = camera;
    d.id = next_id_++;
    d.time_ms = last;
    d.playback_ms = last;
    d.channel = static_cast<std::int64_t>(index) + 1;
    d.label = pick(settings_.labels);
    // Two decimals, from 0.30 to 0.99, as detectors usually report them.
    d.confidence = std::round(30 + unit(rng_) * 69) / 100;
    d.source = pick(settings_.sources);
    // A detection for which Add returns false is left out of the result, but its id stays used up.
    if (feed_.Add(d)) frame.push_back(std::move(d));
  }
  return frame;
}

void DetectionGenerator::Run() {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / settings_.rate));
  // Cameras start spread over one interval so that their frames interleave.
  std::vector<Clock::time_point> due;
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < settings_.cameras.size(); ++i) {
    // With 4 cameras and a rate of 1, the first frames fall due at 0, 250, 500 and 750 ms.
    due.push_back(start +
                  interval * static_cast<long>(i) / static_cast<long>(settings_.cameras.size()));
  }
  for (;;) {
    const auto next = std::min_element(due.begin(), due.end());
    {
      // This scope must end before EmitFrame, which locks the same non-recursive mutex.
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, *next, [this] { return stopping_; })) return;
    }
    const auto index = static_cast<std::size_t>(next - due.begin());
    EmitFrame(settings_.cameras[index], WallClockMS());
    // Jitter of +-50 % keeps the stream irregular, as real scenes are.
    double factor;
    {
      std::lock_guard lock(mu_);
      factor = std::uniform_real_distribution<double>(0.5, 1.5)(rng_);
    }
    *next += std::chrono::duration_cast<Clock::duration>(interval * factor);
    // After a long stall (a suspended laptop) the stream resumes from now
    // instead of catching up with a burst.
    if (*next < Clock::now() - interval * 10) *next = Clock::now();
  }
}

}  // namespace pelorin_sim
