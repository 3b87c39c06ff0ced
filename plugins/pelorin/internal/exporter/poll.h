// One poll pass: fetch pages from the cursor, keep the detections that pass
// the filter, post each to the webhook, and advance the cursor past every
// detection finished.
#pragma once

#include <string>

#include "plugins/internal/base/json_writer.h"
#include "plugins/pelorin/internal/exporter/detection.h"
#include "plugins/pelorin/internal/exporter/exporter.h"

namespace exporter {

inline constexpr const char* pluginID = "com.korrimandel.pelorin";

// The document posted for one kept detection.
struct WebhookPayload {
  std::string PluginID;
  std::string CameraID;
  std::string DeliveryID;         // camera id + ":detection:" + detection id
  exporter::Detection Detection;  // as listed, SnapshotURL emptied
  // Raw JPEG bytes; written as standard base64 under "evidence_jpeg_base64",
  // the key left out when empty.
  std::string EvidenceJPEG;
};

void WriteJson(base::JsonWriter& w, const WebhookPayload& payload);

}  // namespace exporter
