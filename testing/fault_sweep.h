// One run of the fault sweep: the built pelorin-faults goes through a fixed
// scenario with one allocation or socket call failing (PELORIN_FAULT), then
// the plain service is started again with nothing failing until the cursor
// reaches the end of the feed, and the run is judged:
// - the delivery checker on the receiver's record and the cursor file:
//   nothing lost, nothing counted though refused, nothing out of order;
// - no sanitizer report from either process;
// - the faulted process's exit status: 0 after its SIGTERM, or 2 with one
//   of the ERROR records the README documents with status 2 ("config",
//   "load cursor", "signals", "confine"); or, for an allocation point, an
//   abort by std::terminate when std::bad_alloc escaped code that has no
//   way to report it, or status 2 without its record when every later
//   allocation fails too (counted apart as unsurvivable);
// - no file but cursor.json left in the state directory;
// - at the end of the scenario the faulted process holds no more
//   descriptors than the clean run held at the same moment.
// The scenario: a host over HTTP with six detections (four of them pass the
// filter), a webhook receiver over HTTPS, snapshots on, a poll every second;
// once the cursor has reached the sixth, four more detections arrive (two
// pass); once it reaches the tenth, or a time limit passes under a fault
// that stops it, SIGTERM. The first heartbeat goes out at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct FaultSweepSetup {
  std::string faults_binary{};  // pelorin-faults
  std::string plain_binary{};   // pelorin, for the clean start that follows
};

struct FaultRunResult {
  std::string fault{};          // PELORIN_FAULT: "count", "alloc:12:once", ...
  std::optional<int> status{};  // of the faulted process; -signal when a signal ended it
  // The points the faulted process counted, by kind ("alloc", "socket") and
  // call ("new", "connect", ...), from its report at exit.
  std::map<std::string, std::uint64_t> points{};
  std::string site{};    // the call that the chosen point fell on; empty: not reached
  int descriptors = -1;  // held at the end of the scenario
  // The faulted process ended by std::terminate at a failed allocation
  // (`escaped_at` holds the first frames of its stack that are the
  // service's own), or, under a persistent one, with status 2 but without
  // the ERROR record it could not format.
  bool unsurvivable = false;
  std::string escaped_at{};
  // The faulted process's only sanitizer report was a small leak allocated
  // inside OpenSSL or libcurl after one of their own allocations failed
  // (see LibraryLeakOnly in fault_sweep.cc); counted apart.
  bool library_leak = false;
  // After one of their own allocations failed (once or for good), OpenSSL
  // or libcurl crashed (a SEGV inside them: OpenSSL's first HMAC, for one,
  // goes on with the lock its failed set-up left out); counted apart.
  bool library_crash = false;
  std::vector<std::string> failures{};
  std::string service_log{};  // both processes' standard error

  bool ok() const { return failures.empty(); }
};

// Runs the scenario with PELORIN_FAULT=`fault`. `descriptor_limit`: the
// most descriptors the faulted process may hold at the end of the scenario
// (from the clean run); none: not checked.
FaultRunResult RunFaultScenario(const FaultSweepSetup& setup, const std::string& fault,
                                std::optional<int> descriptor_limit);

// "alloc:12:once" and how to run it alone, for a failure report.
std::string DescribeFaultRun(const FaultRunResult& run, const std::string& reproduce);

}  // namespace testing_support
