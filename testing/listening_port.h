// Ports of loopback servers that tests start as separate programs.
#pragma once

#include <sys/types.h>

#include <optional>

namespace testing_support {

// The TCP port that process `pid` listens on, found through /proc: for
// programs started with port 0 that do not print the port they were given.
// Nothing while it does not listen (yet).
std::optional<int> ListeningPort(pid_t pid);

// A loopback port that was free a moment ago, for programs that cannot be
// started with port 0. Another process may take it meanwhile: start the
// program with it and try again with a new one when it cannot listen.
int FreeLoopbackPort();

}  // namespace testing_support
