// The pass of 1,000 detections with 64 KiB snapshots over HTTPS against
// nginx (the host's pages and snapshot as static files, the webhook
// answering 204), and its floor: the same request sequence sent by plain
// libcurl. nginx runs on one CPU and the client on the other when the
// machine has two.
#pragma once

#include <string>

#include "bench/world.h"

namespace bench {

// "pass/nginx-https/64KiB" and "floor/nginx-https/64KiB".
std::string NginxPassName(const char* kind);

// Starts nginx with the pages of the HTTPS peers' pass and the floor's
// sequence aimed at it; needs RecordSequences first. Empty string, or what
// went wrong.
std::string PrepareNginx(World& world);

// Registers the pass and its floor; PrepareNginx must have succeeded.
void RegisterNginx(World& world, int iterations, int repetitions);

}  // namespace bench
