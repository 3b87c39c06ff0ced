#include "bench/world.h"

#include <chrono>

namespace bench {

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<testing_support::ServerCertificate> PeerTls(const World& world, bool https) {
  if (!https) return std::nullopt;
  return world.tls;
}

}  // namespace bench
