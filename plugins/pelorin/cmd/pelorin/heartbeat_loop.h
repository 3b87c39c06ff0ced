// The heartbeat thread: reports the delivery health to the host at once and
// then at every tick, each beat limited to 5 s.
#pragma once

#include <chrono>
#include <stop_token>

#include "plugins/internal/base/log.h"
#include "plugins/pelorin/cmd/pelorin/delivery_health.h"
#include "plugins/pelorin/cmd/pelorin/delivery_metrics.h"
#include "plugins/pelorin/internal/exporter/exporter.h"

namespace pelorin {

inline constexpr std::chrono::seconds kHeartbeatTimeout{5};

// Returns once `stop` has been requested. A failed beat is logged as WARN
// "heartbeat" unless the service is stopping. With `metrics`, such a failure
// is counted and the file saved after every beat; a failed save is logged
// as WARN "save metrics".
void runHeartbeatLoop(const std::stop_token& stop, base::Logger& log, const exporter::Exporter& ex,
                      const deliveryHealth& health, std::chrono::nanoseconds interval,
                      deliveryMetrics* metrics = nullptr);

}  // namespace pelorin
