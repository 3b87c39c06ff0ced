// A stand-in for the host in tests: a loopback server that records every
// request it receives and answers each with the reply set last.
#pragma once

#include "plugins/internal/testing/recording_server.h"

namespace exporter_test {

using HostRequest = testing_support::RecordedRequest;
using FakeHost = testing_support::RecordingServer;
inline std::string closedURL() { return testing_support::ClosedURL(); }

}  // namespace exporter_test
