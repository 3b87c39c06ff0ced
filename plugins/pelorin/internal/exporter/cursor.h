// The export cursor: the feed it belongs to, the time and the id of the last
// detection a poll pass finished with. A plain value, copied, never shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/internal/base/json_reader.h"
#include "plugins/internal/base/json_writer.h"
#include "plugins/internal/sidecar/feed_binding.h"
#include "plugins/pelorin/internal/exporter/detection.h"

namespace exporter {

struct Cursor {
  sidecar::FeedBinding Binding;  // "binding"
  std::int64_t FromMS = 0;       // "from_ms"
  std::string AfterID;           // "after_id", left out when empty

  // Every member equal, texts byte for byte ("7" differs from "07").
  bool operator==(const Cursor&) const = default;
};

// A fresh cursor for the detection feed of the camera and source.
Cursor NewCursor(std::string_view cameraID, std::string_view source, std::int64_t fromMS);

// `cursor` moved to the detection's time and id; nothing is checked.
Cursor cursorAfter(const Cursor& cursor, const Detection& detection);

void WriteJson(base::JsonWriter& w, const Cursor& cursor);
void DescribeJson(base::JsonFields& fields, Cursor& cursor);

}  // namespace exporter
