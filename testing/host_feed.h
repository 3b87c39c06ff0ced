// A stand-in host's detections, per camera, kept in feed order (ascending
// time, then id), with the one paging rule the host's plugin API promises.
// Each row's JSON is made once, when it is added, so that serving a page
// only joins prepared text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// One detection as the host lists it.
struct HostDetection {
  std::string camera{};  // empty: the feed's first camera
  std::int64_t id = 0;   // positive; listed as a decimal JSON string
  std::int64_t time_ms = 0;
  std::optional<std::int64_t> playback_ms{};  // absent: time_ms
  std::int64_t channel = 1;
  std::string event_type = "object";
  std::string label = "person";
  double confidence = 0.9;
  std::string source{};
  std::string snapshot_url{};  // empty: the camera's own snapshot path for the id
};

// The position and filter of one page request.
struct PageQuery {
  std::int64_t from_ms = 0;
  // Absent: detections at or after from_ms. Present: detections whose
  // (time, id) pair comes after (from_ms, after_id), ids compared as numbers.
  std::optional<std::int64_t> after_id{};
  std::size_t limit = 100;
  std::string source{};  // empty: every source
};

// /api/plugin/detections/<camera>/<id>/snapshot.jpg
std::string SnapshotPath(std::string_view camera, std::int64_t id);

// Thread-safe. Detections are only appended, as a live feed grows; past
// `max_per_camera` (0: no limit) the oldest of a camera are dropped, as a
// host's retention would, so that a long run does not grow without bound.
class DetectionFeed {
 public:
  explicit DetectionFeed(std::vector<std::string> cameras, std::size_t max_per_camera = 0);

  const std::vector<std::string>& cameras() const { return cameras_; }
  bool HasCamera(std::string_view camera) const;
  // Appends `d` to its camera's list, filling in the camera, playback time
  // and snapshot path when left empty. Refused (false) for an unknown
  // camera, an id below 1, or a (time, id) pair that does not come after the
  // camera's last one, so that the list stays in feed order.
  [[nodiscard]] bool Add(HostDetection d);

  // The page for `q`: at most `q.limit` detections of `camera` that follow
  // its position and match its source, in feed order.
  std::vector<HostDetection> Page(std::string_view camera, const PageQuery& q) const;
  // The same page as the host sends it, a JSON array; `count` gets its length.
  std::string PageJson(std::string_view camera, const PageQuery& q, std::size_t* count) const;

  std::optional<HostDetection> Find(std::string_view camera, std::int64_t id) const;
  bool Has(std::string_view camera, std::int64_t id) const;
  std::size_t Count(std::string_view camera) const;
  // The time of the camera's oldest kept detection, if any.
  std::optional<std::int64_t> FirstTime(std::string_view camera) const;

 private:
  struct Row {
    HostDetection detection;
    std::string json;
  };
  struct CameraFeed {
    std::deque<Row> rows;
    // id -> position among all rows ever added, dropped ones included
    std::map<std::int64_t, std::size_t> by_id;
    std::size_t dropped = 0;  // rows dropped from the front
  };
  // Calls `take` with each row of the page for `q`, under the lock.
  template <typename Take>
  void ForPage(std::string_view camera, const PageQuery& q, Take take) const;

  std::vector<std::string> cameras_;
  std::size_t max_per_camera_;
  mutable std::mutex mu_;
  std::map<std::string, CameraFeed, std::less<>> feeds_;
};

}  // namespace testing_support
