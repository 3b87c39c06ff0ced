/*
 * Keeps a bounded, ordered list of detections per camera and answers page, id and count queries
 * from it. Add refuses whatever does not come after the last entry by (time, id), and Page's
 * binary search depends on that order. by_id stores positions counted from the first detection
 * ever added; subtracting dropped gives the index in the deque, so dropping the front needs no
 * renumbering. Queries copy detections out under mu_, so results stay valid when entries are
 * dropped later.
 */
#include "tools/pelorin-sim/detection_store.h"

#include <algorithm>
#include <tuple>

#include "plugins/internal/base/json_writer.h"

namespace pelorin_sim {

std::string SnapshotPath(const SimDetection& d) {
  return "/api/plugin/detections/" + d.camera + "/" + std::to_string(d.id) + "/snapshot.jpg";
}

std::string PageJson(const std::vector<SimDetection>& page) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginArray();
  for (const SimDetection& d : page) {
    w.BeginObject();
    w.Key("id");
    // A 64-bit id can exceed 2^53, past which a JSON reader that uses doubles would lose digits.
    w.String(std::to_string(d.id));
    w.Key("time_ms");
    w.Int(d.time_ms);
    w.Key("playback_ms");
    w.Int(d.playback_ms);
    w.Key("channel");
    w.Int(d.channel);
    w.Key("event_type");
    w.String(d.event_type);
    w.Key("label");
    w.String(d.label);
    w.Key("confidence");
    w.Number(d.confidence);
    w.Key("source");
    w.String(d.source);
    w.Key("snapshot_url");
    w.String(SnapshotPath(d));
    w.EndObject();
  }
  w.EndArray();
  return out;
}

// A limit of 0 is raised to 1, so the last detection stays available for Add's order check.
DetectionStore::DetectionStore(const std::vector<std::string>& cameras, std::size_t max_per_camera)
    : max_per_camera_(std::max<std::size_t>(max_per_camera, 1)) {
  // Creates an empty feed per name; a repeated name yields one feed. No keys are added later,
  // which is why HasCamera needs no lock.
  for (const std::string& c : cameras) feeds_[c];
}

bool DetectionStore::HasCamera(std::string_view camera) const {
  return feeds_.find(camera) != feeds_.end();  // the set of cameras never changes
}

bool DetectionStore::Add(SimDetection d) {
  std::lock_guard lock(mu_);
  auto it = feeds_.find(d.camera);
  if (it == feeds_.end() || d.id < 1) return false;
  CameraFeed& feed = it->second;
  if (!feed.detections.empty()) {
    const SimDetection& last = feed.detections.back();
    // After (1000, 6), the pair (1000, 7) is accepted, while (1000, 6) and (999, 50) are refused.
    if (std::tie(d.time_ms, d.id) <= std::tie(last.time_ms, last.id)) return false;
  }
  // Computed before the push, when the size equals the new index. With 2 dropped and 3 held the
  // position is 5, and Find later reads index 5 - 2 = 3.
  feed.by_id[d.id] = feed.dropped + feed.detections.size();
  feed.detections.push_back(std::move(d));
  if (feed.detections.size() > max_per_camera_) {
    // Must precede pop_front, which destroys the id read here. A leftover entry would make Find
    // compute an index before the front.
    feed.by_id.erase(feed.detections.front().id);
    feed.detections.pop_front();
    ++feed.dropped;
  }
  return true;
}

std::vector<SimDetection> DetectionStore::Page(std::string_view camera, const PageQuery& q) const {
  std::vector<SimDetection> page;
  std::lock_guard lock(mu_);
  auto it = feeds_.find(camera);
  if (it == feeds_.end()) return page;
  const std::deque<SimDetection>& all = it->second.detections;
  // The list is sorted by (time, id), so the first detection past the
  // position is found by binary search.
  auto first = q.after_id
                   ? std::upper_bound(all.begin(), all.end(), std::tie(q.from_ms, *q.after_id),
                                      [](const auto& pos, const SimDetection& d) {
                                        // Strictly less, so the detection at the position itself
                                        // is skipped: after (1000, 7) the page starts at (1000, 8)
                                        // if there is one. Without after_id, detections at from_ms
                                        // are included.
                                        return pos < std::tie(d.time_ms, d.id);
                                      })
                   : std::lower_bound(
                         all.begin(), all.end(), q.from_ms,
                         [](const SimDetection& d, std::int64_t from) { return d.time_ms < from; });
  // The limit counts matches only, so a rare source may be searched for up to the end of the feed.
  for (auto d = first; d != all.end() && page.size() < q.limit; ++d) {
    if (q.source.empty() || d->source == q.source) page.push_back(*d);
  }
  return page;
}

std::optional<SimDetection> DetectionStore::Find(std::string_view camera, std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = feeds_.find(camera);
  if (it == feeds_.end()) return std::nullopt;
  auto at = it->second.by_id.find(id);
  if (at == it->second.by_id.end()) return std::nullopt;
  return it->second.detections[at->second - it->second.dropped];
}

std::size_t DetectionStore::Count(std::string_view camera) const {
  std::lock_guard lock(mu_);
  auto it = feeds_.find(camera);
  return it == feeds_.end() ? 0 : it->second.detections.size();
}

}  // namespace pelorin_sim
