// The floor: the recorded request sequence sent again with plain libcurl,
// one easy handle (so one kept-alive connection) per peer, every header list
// built beforehand. What a pass costs beyond this is the service's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_peers.h"

namespace bench {

class FloorClient {
 public:
  // `ca_file` empty: the system's trust store.
  FloorClient(const std::vector<FloorRequest>& sequence, std::string ca_file);
  ~FloorClient();
  FloorClient(const FloorClient&) = delete;
  FloorClient& operator=(const FloorClient&) = delete;

  // Sends the whole sequence on fresh handles (so fresh connections);
  // returns an empty string, or what went wrong.
  std::string Run();

 private:
  struct Prepared;
  std::vector<Prepared> prepared_;
  std::string ca_file_;
};

}  // namespace bench
