// The poll loop: a pass at once and one per tick, the cursor saved whenever a
// pass moved it, the delivery health set after every pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "plugins/internal/base/error.h"
#include "plugins/internal/base/log.h"
#include "plugins/internal/sidecar/confinement.h"
#include "plugins/pelorin/cmd/pelorin/config.h"
#include "plugins/pelorin/cmd/pelorin/delivery_health.h"
#include "plugins/pelorin/cmd/pelorin/delivery_metrics.h"
#include "plugins/pelorin/internal/exporter/cursor.h"
#include "plugins/pelorin/internal/exporter/exporter.h"

namespace pelorin {

inline constexpr const char* kHealthActive = "detection delivery active";
inline constexpr const char* kHealthFailed = "detection delivery failed; check support logs";

// `now` minus the look-back, in whole milliseconds since the epoch, rounded down.
std::int64_t initialFromMS(std::chrono::system_clock::time_point now,
                           std::chrono::nanoseconds lookback);

// The stored or a fresh cursor for the configured camera and source.
[[nodiscard]] base::Result<exporter::Cursor> LoadStartCursor(
    const config& cfg, std::chrono::system_clock::time_point now);

// `secondary` when there is no primary; else "<primary>; save cursor: <secondary>"
// carrying `secondary` as its cause.
std::optional<base::Error> errorsJoin(std::optional<base::Error> primary,
                                      std::optional<base::Error> secondary);

// Runs passes until `stop` is requested. `current` is the loaded cursor; it
// only ever moves to a cursor whose save succeeded. Each successful save is
// reported to `confinement`, which narrows its rights once the first save
// has made the state directory; when that narrowing fails, the loop returns
// its error at once, and the service must not go on. With `metrics`, each
// pass's counts are added and the file saved after it; a failed save is
// logged as WARN "save metrics" and changes nothing else.
[[nodiscard]] base::Status RunPollLoop(const std::stop_token& stop, base::Logger& log,
                                       const exporter::Exporter& ex, const config& cfg,
                                       deliveryHealth& health, exporter::Cursor current,
                                       sidecar::Confinement& confinement,
                                       deliveryMetrics* metrics = nullptr);

}  // namespace pelorin
