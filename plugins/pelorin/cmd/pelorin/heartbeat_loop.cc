#include "plugins/pelorin/cmd/pelorin/heartbeat_loop.h"

#include <new>
#include <string>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/ticker.h"

namespace pelorin {
namespace {

// One beat, with an allocation that fails as a failed beat.
base::Status BeatGuarded(const exporter::Exporter& ex, const base::Context& beat, bool ready,
                         const std::string& detail) {
  try {
    return ex.Heartbeat(beat, ready, detail);
  } catch (const std::bad_alloc&) {
    return base::Fail("post heartbeat: out of memory");
  }
}

}  // namespace

void runHeartbeatLoop(const std::stop_token& stop, base::Logger& log, const exporter::Exporter& ex,
                      const deliveryHealth& health, std::chrono::nanoseconds interval) {
  base::Ticker ticker(interval);
  const base::Context service(stop);
  do {
    auto [ready, detail] = health.snapshot();
    // The beat's own limit, independent of the interval.
    base::Context beat = service.WithTimeout(kHeartbeatTimeout);
    base::Status sent = BeatGuarded(ex, beat, ready, detail);
    if (!sent && !stop.stop_requested()) log.Warn("heartbeat", sent.error());
  } while (ticker.Wait(stop));
}

}  // namespace pelorin
