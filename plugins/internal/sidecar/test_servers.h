// Loopback servers for the kit's tests.
#pragma once

#include <string>
#include <vector>

#include "plugins/internal/testing/recording_server.h"

namespace sidecar_test {

using Received = testing_support::RecordedRequest;
using RecordingServer = testing_support::RecordingServer;
using testing_support::ClosedURL;

inline std::vector<std::string> exactHeader(const Received& r, const std::string& name) {
  return r.exactHeader(name);
}
inline bool hasHeader(const Received& r, const std::string& name) { return r.hasHeader(name); }
inline std::string closedURL() { return ClosedURL(); }

// A server that accepts requests and holds each one until it goes away.
class HangingServer : public RecordingServer {
 public:
  HangingServer() { Hold(); }
  bool WaitEntered() { return WaitForRequest(); }
};

}  // namespace sidecar_test
