// What the peers do when the machine refuses them what every test needs (a
// loopback port, a pipe, a process, a temporary folder): nothing after such
// a failure could tell anything about the code under test, so the process
// ends with a message instead of running on a broken fixture. Callers that
// choose their own port get an error value instead (LoopbackServer::Start).
#pragma once

#include <string_view>

namespace testing_support {

// Writes "test fixture: <what>" to standard error and aborts.
[[noreturn]] void FixtureFailure(std::string_view what);

}  // namespace testing_support
