// A compressed day in the life of a confined service on a living machine:
// the built service runs against a well-behaved host and an HTTPS receiver,
// both known by name through /etc/hosts and reached through gates that can
// restart them or take them away, while the machine does what machines do:
// /etc/hosts and /etc/resolv.conf are replaced by renaming a new file into
// place (as sed -i and configuration managers do; resolv.conf first where
// a resolver service keeps it, a link into /run/NetworkManager, then in
// /etc itself), the trust store is
// rewritten (as update-ca-certificates does), the host and the receiver
// restart, the receiver is unreachable for a while, the state directory's
// file system fills up and is freed, and the service is stopped (SIGTERM)
// and started again. Each round waits past libcurl's name cache (60 s)
// after the replacements before it restarts the peers, so that the service
// must look the names up again in the new files. Then a drain with the feed
// still, and the delivery checker on what the receiver recorded.
//
// It changes the machine only inside a private mount namespace of the
// calling thread's own (a copy of /etc over /etc, a small tmpfs for the state
// directory, a tmpfs over /run), which needs root: call it from a process of its own (a test
// case run alone), before it starts other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/delivery_checker.h"

namespace testing_support {

struct DayRunOptions {
  std::string binary{};  // the service
  std::uint64_t seed = 0;
  int rounds = 1;
  std::chrono::milliseconds unreachable{20'000};  // the receiver's outage each round
  std::chrono::milliseconds disk_full{15'000};    // the state file system full each round
  double detections_per_second = 2;
  // Whether a round's Private_Dirty may grow by 2 MiB at most (not under a
  // sanitizer, whose runtime keeps freed memory on purpose).
  bool check_memory = true;
  std::function<void(const std::string&)> progress{};
};

struct DayRunReport {
  std::string skipped{};  // why the run could not be set up here; empty when it ran
  DeliveryRun run{};
  DeliveryVerdict verdict{};
  std::vector<std::string> faults{};
  std::map<std::string, long> events{};           // what happened, how often
  std::map<std::string, long> service_records{};  // WARN and ERROR records by message
  // Per round, of the service that ran through it: open descriptors and
  // Private_Dirty once it delivered, and just before its stop.
  std::vector<std::string> samples{};
  int starts = 0;
  double seconds = 0;
  std::string service_log{};

  bool ok() const { return skipped.empty() && faults.empty() && verdict.ok(); }
  std::string Summary() const;
};

DayRunReport RunDay(const DayRunOptions& options);

}  // namespace testing_support
