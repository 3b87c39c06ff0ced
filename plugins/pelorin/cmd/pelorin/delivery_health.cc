/*
 * Guards the readiness flag and its text with one shared mutex: a writer holds it alone, while
 * readers share it and leave with copies.
 */
#include "plugins/pelorin/cmd/pelorin/delivery_health.h"

#include <mutex>

namespace pelorin {

void deliveryHealth::Set(bool r, std::string h) {
  std::unique_lock lock(mu);
  ready = r;
  health = std::move(h);
}

std::pair<bool, std::string> deliveryHealth::snapshot() const {
  std::shared_lock lock(mu);
  return {ready, health};
}

}  // namespace pelorin
