// One detection as the host lists it, and its JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/internal/base/error.h"
#include "plugins/internal/base/json_writer.h"

namespace exporter {

struct Detection {
  std::string ID;              // "id"
  std::int64_t TimeMS = 0;     // "time_ms"
  std::int64_t PlaybackMS = 0; // "playback_ms"
  std::int64_t Channel = 0;    // "channel"
  std::string EventType;       // "event_type"
  std::string Label;           // "label"
  double Confidence = 0;       // "confidence"
  std::string Source;          // "source"
  std::string SnapshotURL;     // "snapshot_url"
};

// All nine members, in order, always present.
void WriteJson(base::JsonWriter& w, const Detection& d);

// Reads the first JSON value of `body`: an array of detections, or null.
// Whatever follows that value is ignored. Fails with the reader's error,
// unwrapped.
[[nodiscard]] base::Result<std::vector<Detection>> decodeDetections(std::string_view body);

}  // namespace exporter
