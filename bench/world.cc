#include "bench/world.h"

#include <chrono>

namespace bench {

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FakeJpeg(std::size_t bytes) {
  std::string jpeg(bytes, '\x5a');
  if (bytes >= 4) {
    jpeg[0] = '\xff';
    jpeg[1] = '\xd8';
    jpeg[bytes - 2] = '\xff';
    jpeg[bytes - 1] = '\xd9';
  }
  return jpeg;
}

std::optional<testing_support::ServerCertificate> PeerTls(const World& world, bool https) {
  if (!https) return std::nullopt;
  return world.tls;
}

}  // namespace bench
