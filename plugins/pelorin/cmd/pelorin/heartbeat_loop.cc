#include "plugins/pelorin/cmd/pelorin/heartbeat_loop.h"

#include <string>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/out_of_memory.h"
#include "plugins/internal/base/ticker.h"

namespace pelorin {
namespace {

// One beat: the health's copy, the beat's own limit and the request. An
// allocation that fails in any of them fails the beat.
base::Status BeatGuarded(const exporter::Exporter& ex, const base::Context& service,
                         const deliveryHealth& health) {
  return base::FailOnOutOfMemory(
      [&] {
        auto [ready, detail] = health.snapshot();
        // The beat's own limit, independent of the interval.
        base::Context beat = service.WithTimeout(kHeartbeatTimeout);
        return ex.Heartbeat(beat, ready, detail);
      },
      "post heartbeat: out of memory");
}

}  // namespace

void runHeartbeatLoop(const std::stop_token& stop, base::Logger& log, const exporter::Exporter& ex,
                      const deliveryHealth& health, std::chrono::nanoseconds interval,
                      deliveryMetrics* metrics) {
  base::Ticker ticker(interval);
  const base::Context service(stop);
  do {
    base::Status sent = BeatGuarded(ex, service, health);
    const bool stopping = stop.stop_requested();
    if (!sent && !stopping) log.Warn("heartbeat", sent.error());
    if (metrics != nullptr && !stopping) {
      if (!sent) metrics->AddHeartbeatFailure();
      if (base::Status saved = metrics->Save(); !saved) log.Warn("save metrics", saved.error());
    }
  } while (ticker.Wait(stop));
}

}  // namespace pelorin
