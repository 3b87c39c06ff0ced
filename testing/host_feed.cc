/*
 * Keeps each camera's detections in memory in strict (time, id) order, each row beside the JSON
 * rendered when it was added. Page and PageJson share one search, ForPage, and differ only in what
 * they take from a row. An index from id to position serves the lookups by id and stays valid
 * while old rows are dropped from the front. One mutex guards the rows; the set of cameras is
 * fixed at construction.
 */
#include "testing/host_feed.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "plugins/internal/base/json_writer.h"

namespace testing_support {
namespace {

std::string RowJson(const HostDetection& d) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("id");
  w.String(std::to_string(d.id));
  w.Key("time_ms");
  w.Int(d.time_ms);
  w.Key("playback_ms");
  w.Int(d.playback_ms.value_or(d.time_ms));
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
  w.String(d.snapshot_url);
  w.EndObject();
  return out;
}

}  // namespace

std::string SnapshotPath(std::string_view camera, std::int64_t id) {
  return "/api/plugin/detections/" + std::string(camera) + "/" + std::to_string(id) +
         "/snapshot.jpg";
}

DetectionFeed::DetectionFeed(std::vector<std::string> cameras, std::size_t max_per_camera)
    : cameras_(std::move(cameras)), max_per_camera_(max_per_camera) {
  // Creates an empty feed for each camera, so that a known camera without rows differs from an
  // unknown one.
  for (const std::string& c : cameras_) feeds_[c];
}

bool DetectionFeed::HasCamera(std::string_view camera) const {
  return feeds_.find(camera) != feeds_.end();  // the set of cameras never changes
}

bool DetectionFeed::Add(HostDetection d) {
  if (d.camera.empty() && !cameras_.empty()) d.camera = cameras_.front();
  if (!d.playback_ms) d.playback_ms = d.time_ms;
  if (d.snapshot_url.empty()) d.snapshot_url = SnapshotPath(d.camera, d.id);
  // Rendered after the defaults are filled in, so the JSON shows them, and before the lock is
  // taken, so readers do not wait for it.
  std::string json = RowJson(d);
  std::lock_guard lock(mu_);
  auto it = feeds_.find(d.camera);
  if (it == feeds_.end() || d.id < 1) return false;
  CameraFeed& feed = it->second;
  if (!feed.rows.empty()) {
    const HostDetection& last = feed.rows.back().detection;
    // Equal or earlier positions are refused: after (100, 5), (100, 6) is accepted, but (100, 5)
    // and (99, 9) are not. The binary searches in ForPage depend on this order.
    if (std::tie(d.time_ms, d.id) <= std::tie(last.time_ms, last.id)) return false;
  }
  // The position counts dropped rows too: with 3 dropped and 4 held, the new row gets 7. If the
  // front row then goes, 7 - 4 gives index 3, where the row now is.
  feed.by_id[d.id] = feed.dropped + feed.rows.size();
  feed.rows.push_back({std::move(d), std::move(json)});
  // A maximum of 0 means no limit. One removal is enough, as each call adds one row.
  if (max_per_camera_ > 0 && feed.rows.size() > max_per_camera_) {
    feed.by_id.erase(feed.rows.front().detection.id);
    feed.rows.pop_front();
    ++feed.dropped;
  }
  return true;
}

// The caller must hold mu_, and `take` must copy what it needs, since the row may be dropped once
// the lock is released.
template <typename Take>
void DetectionFeed::ForPage(std::string_view camera, const PageQuery& q, Take take) const {
  auto it = feeds_.find(camera);
  if (it == feeds_.end()) return;
  const std::deque<Row>& rows = it->second.rows;
  // The rows are in (time, id) order, so the first one past the position is
  // found by binary search.
  auto first =
      q.after_id
          ? std::upper_bound(rows.begin(), rows.end(), std::tie(q.from_ms, *q.after_id),
                             [](const auto& position, const Row& r) {
                               // With rows (100, 1), (100, 2) and (200, 3), from_ms 100 and
                               // after_id 1 start at (100, 2); without after_id the page starts at
                               // (100, 1).
                               return position < std::tie(r.detection.time_ms, r.detection.id);
                             })
          : std::lower_bound(
                rows.begin(), rows.end(), q.from_ms,
                [](const Row& r, std::int64_t from) { return r.detection.time_ms < from; });
  std::size_t n = 0;
  for (auto r = first; r != rows.end() && n < q.limit; ++r) {
    // Rows of another source are passed over without counting, so the limit applies to matching
    // rows.
    if (!q.source.empty() && r->detection.source != q.source) continue;
    take(*r);
    ++n;
  }
}

std::vector<HostDetection> DetectionFeed::Page(std::string_view camera, const PageQuery& q) const {
  std::vector<HostDetection> page;
  std::lock_guard lock(mu_);
  ForPage(camera, q, [&](const Row& r) { page.push_back(r.detection); });
  return page;
}

// Joins the stored row texts into an array, "[]" when nothing matches. `count` may be null.
std::string DetectionFeed::PageJson(std::string_view camera, const PageQuery& q,
                                    std::size_t* count) const {
  std::string out = "[";
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    ForPage(camera, q, [&](const Row& r) {
      if (n++ > 0) out += ',';
      out += r.json;
    });
  }
  out += ']';
  if (count != nullptr) *count = n;
  return out;
}

std::optional<HostDetection> DetectionFeed::Find(std::string_view camera, std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = feeds_.find(camera);
  if (it == feeds_.end()) return std::nullopt;
  auto at = it->second.by_id.find(id);
  if (at == it->second.by_id.end()) return std::nullopt;
  // Subtracting the dropped rows turns the stored position into an index in the deque.
  return it->second.rows[at->second - it->second.dropped].detection;
}

bool DetectionFeed::Has(std::string_view camera, std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = feeds_.find(camera);
  return it != feeds_.end() && it->second.by_id.contains(id);
}

// Counts the rows still held, not those dropped; 0 for an unknown camera.
std::size_t DetectionFeed::Count(std::string_view camera) const {
  std::lock_guard lock(mu_);
  auto it = feeds_.find(camera);
  return it == feeds_.end() ? 0 : it->second.rows.size();
}

std::optional<std::int64_t> DetectionFeed::FirstTime(std::string_view camera) const {
  std::lock_guard lock(mu_);
  auto it = feeds_.find(camera);
  if (it == feeds_.end() || it->second.rows.empty()) return std::nullopt;
  // The front row is the oldest still held, so this time moves forward as rows are dropped.
  return it->second.rows.front().detection.time_ms;
}

}  // namespace testing_support
