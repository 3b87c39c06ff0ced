// The exporter's settings and every operation that acts on them. Built once
// at start-up and only read afterwards, by both threads without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/error.h"
#include "plugins/internal/base/http_client.h"
#include "plugins/internal/sidecar/runtime.h"
#include "plugins/internal/sidecar/url_check.h"
#include "plugins/internal/sidecar/webhook.h"
#include "plugins/pelorin/internal/exporter/cursor.h"
#include "plugins/pelorin/internal/exporter/detection.h"

namespace exporter {

inline constexpr std::int64_t defaultPageSize = 100;
inline constexpr std::int64_t defaultMaxPagesPerPoll = 10;
inline constexpr std::size_t maxEvidenceBytes = std::size_t{8} * 1024 * 1024;

struct WebhookPayload;

// What one pass did with the webhook, for the metrics.
struct PassCounts {
  std::int64_t attempts = 0;  // posts that went out
  std::int64_t accepted = 0;  // answered 2xx
  std::int64_t refused = 0;   // answered with another status
  // Kept detections the pass read but did not get accepted (the one that
  // failed and those after it on its page).
  std::int64_t backlog = 0;
  // When the last accepted post was answered, in ms since the epoch; 0: none.
  std::int64_t lastAcceptedMs = 0;
  // The host's side: a page request failed, which ended the pass (not
  // counted when the pass was cut off by a stop).
  bool pageReadFailed = false;
  // The host's time (time_ms) of the detection the pass stopped at, the
  // oldest one left waiting; 0 when none was left.
  std::int64_t oldestWaitingMs = 0;
  // The host's time of the last detection the webhook accepted; 0: none.
  std::int64_t lastDeliveredMs = 0;
};

// The outcome of one poll pass: the cursor past every detection finished,
// the error that ended the pass early, if any, and what it posted.
struct PollResult {
  Cursor next;
  std::optional<base::Error> err;
  PassCounts counts{};
};

// Room for a snapshot and a webhook body of tens of KiB each, kept from one
// detection to the next and, by a caller that polls again soon, from one pass
// to the next, so that the heap does not grow and shrink by their size (and
// fault its pages in again) for every detection.
struct PassBuffers {
  std::string jpeg;
  std::string body;
  // The heap memory held: none for buffers that were never used.
  std::size_t held() const { return Held(jpeg) + Held(body); }
  // Gives the memory back. (Assigning an empty string would keep it: a
  // string moved from a short one keeps its own room.)
  void Release() {
    std::string().swap(jpeg);
    std::string().swap(body);
  }

 private:
  static std::size_t Held(const std::string& s) {
    return s.capacity() > std::string().capacity() ? s.capacity() : 0;
  }
};

struct Exporter {
  const base::HttpClient* Client = nullptr;  // not owned; null: the default client
  std::string TESKBaseURL;
  std::string TESKToken;
  std::string WebhookURL;
  std::string WebhookSecret;
  // Standard Webhooks keys, the current one first; empty: no such headers.
  std::vector<std::string> StandardWebhookKeys;
  // PEM text of the webhook's client certificate and key; empty: none.
  std::string WebhookClientPEM;
  std::string CameraID;
  std::string Source;
  std::vector<std::string> Labels;
  double MinimumConfidence = 0;
  bool IncludeSnapshot = false;
  std::int64_t PageSize = 0;
  std::int64_t MaxPagesPerPoll = 0;

  // Settings (exporter.cc).
  [[nodiscard]] base::Status validate() const;
  // Page size and most pages per pass, defaults for values out of range.
  std::pair<std::int64_t, std::int64_t> pageBounds() const;
  sidecar::Runtime runtime() const;
  [[nodiscard]] base::Status Heartbeat(const base::Context& ctx, bool ready,
                                       std::string_view health) const;

  // Detection pages (detection_page.cc).
  [[nodiscard]] base::Result<std::string> detectionsURL(const Cursor& cursor,
                                                        std::int64_t limit) const;
  [[nodiscard]] base::Result<std::vector<Detection>> fetchDetections(const base::Context& ctx,
                                                                     const Cursor& cursor,
                                                                     std::int64_t limit) const;

  // Snapshot evidence (evidence.cc): 1 to maxEvidenceBytes JPEG bytes.
  [[nodiscard]] base::Result<std::string> fetchEvidence(const base::Context& ctx,
                                                        std::string_view snapshotPath) const;
  // The same, into `jpeg`, whose room is kept from one snapshot to the next.
  [[nodiscard]] base::Status fetchEvidence(const base::Context& ctx, std::string_view snapshotPath,
                                           std::string& jpeg) const;

  // The poll pass (poll.cc).
  PollResult PollOnce(const base::Context& ctx, const Cursor& cursor) const;
  PollResult PollOnce(const base::Context& ctx, const Cursor& cursor, PassBuffers& buffers) const;
  bool matches(const Detection& detection) const;
  [[nodiscard]] base::Status postWebhook(const base::Context& ctx,
                                         const WebhookPayload& payload) const;
  // The same, building the body in `body`, whose room is kept from one post
  // to the next.
  [[nodiscard]] base::Status postWebhook(const base::Context& ctx, const WebhookPayload& payload,
                                         std::string& body,
                                         sidecar::DeliveryReport* report = nullptr) const;
};

// The settings' URLs pass the kit's test: the trimmed text parses as an RFC
// 3986 URL with a non-empty host and the scheme http or https.
using sidecar::isHTTPURL;

}  // namespace exporter
