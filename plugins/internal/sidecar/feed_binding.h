// A feed binding names the feed a stored position belongs to, so a position
// kept for one camera or source is never continued on another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/internal/base/json_reader.h"
#include "plugins/internal/base/json_writer.h"

namespace sidecar {

struct FeedBinding {
  std::int64_t Version = 0;  // 1 for every binding made here; <= 0 never matches
  std::string Resource;
  std::string CameraID;
  std::string Source;  // left out of the JSON form when empty
  std::string Mode;

  // All five fields equal (texts byte for byte) and Version > 0.
  bool Matches(const FeedBinding& expected) const;
  bool operator==(const FeedBinding&) const = default;
};

// Version 1, resource "detections", camera and source trimmed, mode "ingest".
FeedBinding NewDetectionFeedBinding(std::string_view cameraID, std::string_view source);

void WriteJson(base::JsonWriter& w, const FeedBinding& binding);
void DescribeJson(base::JsonFields& fields, FeedBinding& binding);

}  // namespace sidecar
