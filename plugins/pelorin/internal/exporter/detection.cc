#include "plugins/pelorin/internal/exporter/detection.h"

#include <utility>

namespace exporter {

void WriteJson(base::JsonWriter& w, const Detection& d) {
  w.BeginObject();
  w.Key("id");
  w.String(d.ID);
  w.Key("time_ms");
  w.Int(d.TimeMS);
  w.Key("playback_ms");
  w.Int(d.PlaybackMS);
  w.Key("channel");
  w.Int(d.Channel);
  w.Key("event_type");
  w.String(d.EventType);
  w.Key("label");
  w.String(d.Label);
  w.Key("confidence");
  w.Number(d.Confidence);
  w.Key("source");
  w.String(d.Source);
  w.Key("snapshot_url");
  w.String(d.SnapshotURL);
  w.EndObject();
}

base::Result<std::vector<Detection>> DecodeDetections(std::string_view body) {
  return DecodeDetections([&body]() -> base::Result<std::string_view> {
    return std::exchange(body, std::string_view());
  });
}

base::Result<std::vector<Detection>> DecodeDetections(const base::JsonSource& source) {
  std::vector<Detection> page;
  // The reader writes through the registered pointers only while their
  // element is open, so a later emplace_back that moves the vector's storage
  // never leaves it holding a stale pointer.
  base::Status read =
      base::DecodeJsonArray(source, base::JsonMode::kFirstValue, [&page](base::JsonFields& f) {
        // The page is refused at its first record past the cap, before the
        // rest of it is read.
        if (page.size() == kMaxDetectionsPerPage) {
          f.Refuse("page holds more than " + std::to_string(kMaxDetectionsPerPage) + " detections");
          return;
        }
        Detection& d = page.emplace_back();
        f.Text("id", &d.ID);
        f.Int("time_ms", &d.TimeMS);
        f.Int("playback_ms", &d.PlaybackMS);
        f.Int("channel", &d.Channel);
        f.Text("event_type", &d.EventType);
        f.Text("label", &d.Label);
        f.Number("confidence", &d.Confidence);
        f.Text("source", &d.Source);
        f.Text("snapshot_url", &d.SnapshotURL);
      });
  if (!read) return base::Fail(std::move(read).error());
  return page;
}

}  // namespace exporter
