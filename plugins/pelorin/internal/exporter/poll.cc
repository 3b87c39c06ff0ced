/*
 * Reads detections page by page from a cursor and posts the kept ones, one at a time and in listed
 * order. Each row goes through matches, then into a fresh payload, then through fetchEvidence if
 * snapshots are on, and last to postWebhook. The cursor moves only once a row is skipped or its
 * post accepted, so an error leaves it just before the failing row and the next pass meets that
 * row again. The methods are const: a pass keeps its state in the returned result and in the
 * buffers it was lent.
 */
#include "plugins/pelorin/internal/exporter/poll.h"

#include <chrono>
#include <string>
#include <utility>

#include "plugins/internal/base/text.h"
#include "plugins/internal/sidecar/webhook.h"

namespace exporter {
namespace {

// Applied to both sides of a comparison, so " Person" and "person" are equal; blanks inside a
// label stay and still count.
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

// The minimum is inclusive (0.5 passes a minimum of 0.5), and one equal label is enough.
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
                                   std::string& body, sidecar::DeliveryReport* report) const {
  sidecar::Webhook hook;
  hook.Client = Client;
  hook.URL = WebhookURL;
  hook.Secret = WebhookSecret;
  hook.PluginID = pluginID;
  hook.StandardKeys = StandardWebhookKeys;
  hook.ClientCertificatePEM = WebhookClientPEM;
  return hook.PostJSON(ctx, payload.DeliveryID, payload, &body, report);
}

PollResult Exporter::PollOnce(const base::Context& ctx, const Cursor& cursor) const {
  PassBuffers buffers;
  return PollOnce(ctx, cursor, buffers);
}

PollResult Exporter::PollOnce(const base::Context& ctx, const Cursor& cursor,
                              PassBuffers& buffers) const {
  // Checked before any request; a bad setting gives the cursor back untouched, with zero counts.
  if (base::Status valid = validate(); !valid) return {cursor, valid.error()};
  Cursor next = cursor;
  PassCounts counts;
  // The kept detections of a page from the one at `from` on, when the pass
  // ends there.
  auto backlog_from = [this](const std::vector<Detection>& rows, std::size_t from) {
    std::int64_t n = 0;
    for (std::size_t i = from; i < rows.size(); ++i) n += matches(rows[i]) ? 1 : 0;
    return n;
  };
  const auto [page_size, max_pages] = pageBounds();
  std::string& jpeg = buffers.jpeg;
  std::string& body = buffers.body;
  for (std::int64_t page = 0; page < max_pages; ++page) {
    base::Result<std::vector<Detection>> rows = fetchDetections(ctx, next, page_size);
    if (!rows) {
      // A read cut short by cancellation is still returned as an error, but not counted as a
      // failure of the host.
      counts.pageReadFailed = !ctx.Cancelled();
      return {std::move(next), std::move(rows).error(), counts};
    }
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const Detection& detection = (*rows)[i];
      if (!matches(detection)) {
        // Without this, a page of skipped rows would be asked for again and again.
        next = cursorAfter(next, detection);
        continue;
      }
      // A fresh payload per detection, so nothing carries over; only the
      // snapshot's room passes from one to the next.
      WebhookPayload payload;
      payload.PluginID = pluginID;
      payload.CameraID = CameraID;
      // Built from the two ids alone, so a retry carries the same delivery id.
      payload.DeliveryID = CameraID + ":detection:" + detection.ID;
      payload.Detection = detection;
      payload.Detection.SnapshotURL.clear();
      if (IncludeSnapshot) {
        if (base::Status fetched = fetchEvidence(ctx, detection.SnapshotURL, jpeg); !fetched) {
          // Starts at i, so the failed row itself is counted; later pages, not yet read, are not.
          counts.backlog = backlog_from(*rows, i);
          counts.oldestWaitingMs = detection.TimeMS;
          return {std::move(next), std::move(fetched).error(), counts};
        }
        payload.EvidenceJPEG = std::move(jpeg);
      }
      sidecar::DeliveryReport report;
      base::Status posted = postWebhook(ctx, payload, body, &report);
      // Done before the error check, so the buffer gets its room back after a refused post too.
      jpeg = std::move(payload.EvidenceJPEG);
      if (report.sent) ++counts.attempts;
      if (!posted) {
        // A status of 0 means no HTTP answer came: an attempt, but not a refusal.
        if (report.status != 0) ++counts.refused;
        counts.backlog = backlog_from(*rows, i);
        counts.oldestWaitingMs = detection.TimeMS;
        return {std::move(next), std::move(posted).error(), counts};
      }
      ++counts.accepted;
      counts.lastAcceptedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
      // The host's time of the detection, unlike lastAcceptedMs, which is this machine's clock.
      counts.lastDeliveredMs = detection.TimeMS;
      next = cursorAfter(next, detection);
    }
    // Only a page shorter than asked ends the list; with a size of 2, three rows still lead to
    // another request.
    if (static_cast<std::int64_t>(rows->size()) < page_size) break;
  }
  return {std::move(next), std::nullopt, counts};
}

}  // namespace exporter
