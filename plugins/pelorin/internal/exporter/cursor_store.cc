#include "plugins/pelorin/internal/exporter/cursor_store.h"

#include <charconv>

#include "plugins/internal/sidecar/feed_binding.h"
#include "plugins/internal/sidecar/state_file.h"

namespace exporter {
namespace {

constexpr std::string_view kLabel = "cursor";

// An optional sign and decimal digits only, within the signed 64-bit range,
// with a value above 0. "+12" and "012" pass; " 12", "0x1" and "1_000" do not.
bool IsPositiveDecimal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    if (text.front() == '-') return false;  // zero or below, whatever follows
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

}  // namespace

base::Result<Cursor> LoadCursor(std::string_view path, std::string_view cameraID,
                                std::string_view source, std::int64_t initialFromMS) {
  const sidecar::FeedBinding expected = sidecar::NewDetectionFeedBinding(cameraID, source);

  // A file that cannot be read or decoded is reported before anything else.
  Cursor stored;
  base::Result<bool> found = sidecar::LoadJSON(path, kLabel, stored);
  if (!found) return base::Fail(std::move(found).error());
  if (initialFromMS < 0) return base::Fail("initial from_ms must be non-negative");
  if (!*found) return NewCursor(cameraID, source, initialFromMS);

  // A malformed stored cursor is an error even when it belongs to another feed.
  if (stored.FromMS < 0) return base::Fail("decode cursor: from_ms must be non-negative");
  if (!stored.AfterID.empty() && !IsPositiveDecimal(stored.AfterID)) {
    return base::Fail("decode cursor: after_id must be a positive integer string");
  }

  // Taken unchanged however old; the id keeps its written form.
  if (stored.Binding.Matches(expected)) return stored;
  return NewCursor(cameraID, source, initialFromMS);
}

base::Status RemoveCursorLeftovers(std::string_view path) {
  return sidecar::RemoveLeftoverTemporaries(path, kLabel);
}

base::Status SaveCursor(std::string_view path, const Cursor& cursor) {
  return sidecar::SaveJSONAtomic(path, kLabel, cursor);
}

}  // namespace exporter
