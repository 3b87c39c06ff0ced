#include "plugins/pelorin/internal/exporter/exporter.h"

#include "plugins/internal/base/text.h"

namespace exporter {

base::Status Exporter::validate() const {
  if (base::TrimSpace(TESKBaseURL).empty()) return base::Fail("tesk_base_url is required");
  if (!isHTTPURL(TESKBaseURL)) return base::Fail("tesk_base_url must be http or https");
  if (base::TrimSpace(WebhookURL).empty()) return base::Fail("webhook_url is required");
  if (!isHTTPURL(WebhookURL)) return base::Fail("webhook_url must be http or https");
  if (base::TrimSpace(CameraID).empty()) return base::Fail("camera_id is required");
  // Written so that NaN fails too.
  if (!(MinimumConfidence >= 0 && MinimumConfidence <= 1)) {
    return base::Fail("minimum_confidence must be between 0 and 1");
  }
  return {};
}

std::pair<std::int64_t, std::int64_t> Exporter::pageBounds() const {
  std::int64_t page_size = (PageSize >= 1 && PageSize <= 200) ? PageSize : defaultPageSize;
  std::int64_t max_pages =
      (MaxPagesPerPoll >= 1 && MaxPagesPerPoll <= 100) ? MaxPagesPerPoll : defaultMaxPagesPerPoll;
  return {page_size, max_pages};
}

sidecar::Runtime Exporter::runtime() const {
  return sidecar::Runtime{.Client = Client, .BaseURL = TESKBaseURL, .Token = TESKToken};
}

base::Status Exporter::Heartbeat(const base::Context& ctx, bool ready,
                                 std::string_view health) const {
  return runtime().Heartbeat(ctx, ready, health);
}

}  // namespace exporter
