// The simulated host's detections, per camera, in ascending order of time
// then id, with the page selection the host's plugin API promises.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin_sim {

// Where the detected object sits in the 320x240 snapshot frame.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

struct SimDetection {
  std::string camera;
  std::int64_t id = 0;  // positive; sent as a decimal JSON string
  std::int64_t time_ms = 0;
  std::int64_t playback_ms = 0;
  std::int64_t channel = 1;
  std::string event_type = "object";
  std::string label;
  double confidence = 0;
  std::string source;
  Box box;
};

// The position and filter of one page request.
struct PageQuery {
  std::int64_t from_ms = 0;
  // Absent: detections at or after from_ms. Present: detections whose
  // (time, id) pair comes after (from_ms, after_id), ids compared as numbers.
  std::optional<std::int64_t> after_id;
  std::size_t limit = 100;
  std::string source;  // empty: every source
};

// The page path of `d`'s snapshot: /api/plugin/detections/<camera>/<id>/snapshot.jpg
std::string SnapshotPath(const SimDetection& d);

// The JSON array of a page, as the host lists detections.
std::string PageJson(const std::vector<SimDetection>& page);

// Thread-safe. Detections are appended; past `max_per_camera` the oldest of
// a camera are dropped, as a host's retention would, so that a long run does
// not grow without bound.
class DetectionStore {
 public:
  static constexpr std::size_t kDefaultMaxPerCamera = 100000;

  explicit DetectionStore(const std::vector<std::string>& cameras,
                          std::size_t max_per_camera = kDefaultMaxPerCamera);

  bool HasCamera(std::string_view camera) const;
  // Appends `d` to its camera's list. Refused (false) for an unknown camera,
  // an id below 1, or a (time, id) pair that does not come after the
  // camera's last one, so that the list stays ordered.
  bool Add(SimDetection d);
  // At most `q.limit` detections of `camera` that follow the position of `q`
  // and match its source, in ascending order of time then id.
  std::vector<SimDetection> Page(std::string_view camera, const PageQuery& q) const;
  std::optional<SimDetection> Find(std::string_view camera, std::int64_t id) const;
  std::size_t Count(std::string_view camera) const;

 private:
  struct CameraFeed {
    std::deque<SimDetection> detections;
    // id -> position among all detections ever added, dropped ones included
    std::map<std::int64_t, std::size_t> by_id;
    std::size_t dropped = 0;  // detections dropped from the front
  };
  std::size_t max_per_camera_;
  mutable std::mutex mu_;
  std::map<std::string, CameraFeed, std::less<>> feeds_;
};

}  // namespace pelorin_sim
