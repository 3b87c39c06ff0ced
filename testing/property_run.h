// A property run of the built service: a host and a webhook receiver that
// misbehave at random (MisbehavingHost, MisbehavingReceiver) while the feed
// grows and the service is killed (SIGKILL) or stopped (SIGTERM) and started
// again now and then; then a clean phase with well-behaved peers until the
// cursor has reached the end of the feed, a last SIGTERM, and the delivery
// checker on what the receiver recorded and the cursor file. Every random
// choice comes from the seed, so a seed repeats the choices (not the timing,
// which the machine decides).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/delivery_checker.h"

namespace testing_support {

struct PropertyRunOptions {
  std::string binary{};  // the service
  std::uint64_t seed = 0;
  std::chrono::milliseconds chaos{30'000};  // how long the peers misbehave
  // The time between two stops of the service, drawn evenly from this range.
  std::chrono::milliseconds stop_every_min{1'000};
  std::chrono::milliseconds stop_every_max{6'000};
  double detections_per_second = 5;
  // Weight of a stall among about 100 for the other behaviours (see
  // MisbehavingReceiverOptions): each holds the service up to its 20 s
  // limit unless a stop comes first.
  double stall_weight = 0.5;
  // How long the clean phase may take to bring the cursor to the end of the
  // feed; a run that needs longer has a fault of its own.
  std::chrono::milliseconds drain_limit{120'000};
  // Called with a line at each phase and stop, when set.
  std::function<void(const std::string&)> progress{};
};

struct PropertyRunReport {
  std::uint64_t seed = 0;
  bool receiver_tls = false;
  bool host_tls = false;
  double chaos_seconds = 0;
  double drain_seconds = 0;
  DeliveryRun run{};
  DeliveryVerdict verdict{};
  // What went wrong besides the verdict: a service that ended on its own or
  // with the wrong status, a drain that did not end, a host request refused
  // for the service's own fault.
  std::vector<std::string> faults{};
  int starts = 0;
  int kills = 0;  // SIGKILL
  int terms = 0;  // SIGTERM, the last one included
  long page_requests = 0;
  long snapshot_requests = 0;
  long heartbeats = 0;
  long host_connections = 0;
  long receiver_connections = 0;
  std::map<std::string, long> receiver_behaviours{};
  std::map<std::string, long> host_behaviours{};
  // The service's WARN and ERROR records by message, numbers as "N".
  std::map<std::string, long> service_records{};
  std::string service_log{};  // every run's standard error, each behind a line naming it

  bool ok() const { return faults.empty() && verdict.ok(); }
  // The seed, the counts, the verdict and what each peer did, for a person.
  std::string Summary() const;
  // The faults, and the receiver's exchanges for at most `max_ids` of each
  // kind of failed detection.
  std::string FailureDetail(std::size_t max_ids = 5) const;
  // Tab-separated lines for scripts that add up several runs: "count\t<name>\t<n>".
  std::string CountLines() const;
};

PropertyRunReport RunDeliveryProperty(const PropertyRunOptions& options);

// A service log record by its level, message and error with every number
// as N: "msg=poll err=\"post webhook: HTTP 503\"" reads
// "WARN poll: post webhook: HTTP N".
std::string RecordKind(const std::string& line);

// Counts the records of `log` (the runs' standard error, each behind a
// "--- run" line) by RecordKind, and adds a fault for each ERROR record.
void CountServiceRecords(const std::string& log, std::map<std::string, long>& records,
                         std::vector<std::string>& faults);

}  // namespace testing_support
