#include "plugins/pelorin/internal/exporter/poll.h"

#include <string>
#include <utility>

#include "plugins/internal/base/text.h"
#include "plugins/internal/sidecar/webhook.h"

namespace exporter {
namespace {

std::string NormalLabel(std::string_view label) { return base::ToLower(base::TrimSpace(label)); }

}  // namespace

void WriteJson(base::JsonWriter& w, const WebhookPayload& payload) {
  w.BeginObject();
  w.Key("plugin_id");
  w.String(payload.PluginID);
  w.Key("camera_id");
  w.String(payload.CameraID);
  w.Key("delivery_id");
  w.String(payload.DeliveryID);
  w.Key("detection");
  WriteJson(w, payload.Detection);
  if (!payload.EvidenceJPEG.empty()) {
    w.Key("evidence_jpeg_base64");
    w.Base64String(payload.EvidenceJPEG);
  }
  w.EndObject();
}

bool Exporter::matches(const Detection& detection) const {
  // Written so that a NaN confidence or minimum never passes.
  if (!(detection.Confidence >= MinimumConfidence)) return false;
  if (Labels.empty()) return true;
  const std::string label = NormalLabel(detection.Label);
  for (const std::string& wanted : Labels) {
    if (NormalLabel(wanted) == label) return true;
  }
  return false;
}

base::Status Exporter::postWebhook(const base::Context& ctx, const WebhookPayload& payload) const {
  std::string body;
  return postWebhook(ctx, payload, body);
}

base::Status Exporter::postWebhook(const base::Context& ctx, const WebhookPayload& payload,
                                   std::string& body) const {
  sidecar::Webhook hook;
  hook.Client = Client;
  hook.URL = WebhookURL;
  hook.Secret = WebhookSecret;
  hook.PluginID = pluginID;
  return hook.PostJSON(ctx, payload.DeliveryID, payload, &body);
}

PollResult Exporter::PollOnce(const base::Context& ctx, const Cursor& cursor) const {
  PassBuffers buffers;
  return PollOnce(ctx, cursor, buffers);
}

PollResult Exporter::PollOnce(const base::Context& ctx, const Cursor& cursor,
                              PassBuffers& buffers) const {
  if (base::Status valid = validate(); !valid) return {cursor, valid.error()};
  Cursor next = cursor;
  const auto [page_size, max_pages] = pageBounds();
  std::string& jpeg = buffers.jpeg;
  std::string& body = buffers.body;
  for (std::int64_t page = 0; page < max_pages; ++page) {
    base::Result<std::vector<Detection>> rows = fetchDetections(ctx, next, page_size);
    if (!rows) return {std::move(next), std::move(rows).error()};
    for (const Detection& detection : *rows) {
      if (!matches(detection)) {
        next = cursorAfter(next, detection);
        continue;
      }
      // A fresh payload per detection, so nothing carries over; only the
      // snapshot's room passes from one to the next.
      WebhookPayload payload;
      payload.PluginID = pluginID;
      payload.CameraID = CameraID;
      payload.DeliveryID = CameraID + ":detection:" + detection.ID;
      payload.Detection = detection;
      payload.Detection.SnapshotURL.clear();
      if (IncludeSnapshot) {
        if (base::Status fetched = fetchEvidence(ctx, detection.SnapshotURL, jpeg); !fetched) {
          return {std::move(next), std::move(fetched).error()};
        }
        payload.EvidenceJPEG = std::move(jpeg);
      }
      base::Status posted = postWebhook(ctx, payload, body);
      jpeg = std::move(payload.EvidenceJPEG);
      if (!posted) return {std::move(next), std::move(posted).error()};
      next = cursorAfter(next, detection);
    }
    if (static_cast<std::int64_t>(rows->size()) < page_size) break;
  }
  return {std::move(next), std::nullopt};
}

}  // namespace exporter
