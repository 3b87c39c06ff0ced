// One detection as the host lists it, and its JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/internal/base/error.h"
#include "plugins/internal/base/json_reader.h"
#include "plugins/internal/base/json_writer.h"

namespace exporter {

struct Detection {
  std::string ID;               // "id"
  std::int64_t TimeMS = 0;      // "time_ms"
  std::int64_t PlaybackMS = 0;  // "playback_ms"
  std::int64_t Channel = 0;     // "channel"
  std::string EventType;        // "event_type"
  std::string Label;            // "label"
  double Confidence = 0;        // "confidence"
  std::string Source;           // "source"
  std::string SnapshotURL;      // "snapshot_url"
};

// All nine members, in order, always present.
void WriteJson(base::JsonWriter& w, const Detection& d);

// Most bytes of a page that are read: a page whose JSON value has not ended
// within them fails to decode.
inline constexpr std::size_t kMaxDetectionPageBytes = std::size_t{4} * 1024 * 1024;

// Most detections one page may hold: far above any page size asked for (at
// most 200), and low enough that what a page decodes to stays near its
// 4 MiB of text. Without it, a body of "{}," repeated would decode to over a
// million records and hundreds of MiB.
inline constexpr std::size_t kMaxDetectionsPerPage = 10000;

// Reads the first JSON value of `body`: an array of detections, or null.
// Whatever follows that value is ignored. Fails with the reader's error,
// unwrapped, or "page holds more than 10000 detections".
[[nodiscard]] base::Result<std::vector<Detection>> DecodeDetections(std::string_view body);
// The same, reading the page from `source` only as far as its first value.
[[nodiscard]] base::Result<std::vector<Detection>> DecodeDetections(const base::JsonSource& source);

}  // namespace exporter
