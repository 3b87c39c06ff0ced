#include "plugins/pelorin/cmd/pelorin/heartbeat_loop.h"

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/ticker.h"

namespace pelorin {

void runHeartbeatLoop(const std::stop_token& stop, base::Logger& log, const exporter::Exporter& ex,
                      const deliveryHealth& health, std::chrono::nanoseconds interval,
                      deliveryMetrics* metrics) {
  base::Ticker ticker(interval);
  const base::Context service(stop);
  do {
    auto [ready, detail] = health.snapshot();
    // The beat's own limit, independent of the interval.
    base::Context beat = service.WithTimeout(kHeartbeatTimeout);
    base::Status sent = ex.Heartbeat(beat, ready, detail);
    const bool stopping = stop.stop_requested();
    if (!sent && !stopping) log.Warn("heartbeat", sent.error());
    if (metrics != nullptr && !stopping) {
      if (!sent) metrics->AddHeartbeatFailure();
      if (base::Status saved = metrics->Save(); !saved) log.Warn("save metrics", saved.error());
    }
  } while (ticker.Wait(stop));
}

}  // namespace pelorin
