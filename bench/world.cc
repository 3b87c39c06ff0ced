/*
 * Builds what the peers serve without keeping any state: filler framed as a JPEG, and a
 * certificate picked by scheme.
 */
#include "bench/world.h"

namespace bench {

std::string FakeJpeg(std::size_t bytes) {
  std::string jpeg(bytes, '\x5a');
  // Under 4 bytes the two markers would overlap or run off the ends, so such sizes stay plain
  // filler.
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
