// Scenarios that run the built service binary against loopback peers and
// read it through /proc.
#pragma once

#include <string>
#include <vector>

#include "bench/world.h"
#include "testing/proc_stats.h"

namespace bench {

using testing_support::ProcMemory;

struct MemoryFigures {
  ProcMemory idle;       // after three passes of 64 KiB snapshots
  ProcMemory after_big;  // idle after a pass of 8 MiB snapshots; hwm: that pass's peak
  std::string error;
};

// INCLUDE_SNAPSHOT on, POLL_SECONDS=1. `trust_file`: SSL_CERT_FILE for
// HTTPS; empty: the run's trust store. `trust_dir`: no SSL_CERT_FILE, but
// SSL_CERT_DIR, looked up next to the system's certificate directory.
MemoryFigures MeasureMemory(const World& world, bool https, const std::string& trust_file,
                            const std::string& trust_dir = "");

struct IdleFigures {
  double seconds = 0;
  double stat_ms = 0;   // utime + stime
  double sched_ms = 0;  // schedstat, every thread
  ProcMemory memory;
  std::string error;
};

// CPU time over `seconds` of idle running with the default intervals.
IdleFigures MeasureIdle(const World& world, bool https, int seconds);

struct StopFigures {
  std::vector<double> ms;
  std::string error;
};

// SIGTERM to exit while the webhook holds its answer, `runs` times.
StopFigures MeasureStop(const World& world, bool https, int runs);

struct StartupFigures {
  std::vector<double> confined_ms;    // start to the first page request
  std::vector<double> unconfined_ms;  // the same with PELORIN_NO_CONFINEMENT=1
  std::string error;
};

// Starts the service `runs` times confined and `runs` times not, in turns,
// each with a state directory of its own; the time from the start to the
// host's first page request. Over HTTPS the trust store is the system's
// certificate directory plus `trust_dir`, as a site runs it.
StartupFigures MeasureStartup(const World& world, bool https, const std::string& trust_dir,
                              int runs);

struct HostilePageFigures {
  std::string name;
  ProcMemory idle;            // before the page was served
  long peak_kib = -1;         // VmHWM over the passes that read the page
  long after_kib = -1;        // VmRSS between passes, after the last one
  long max_between_kib = -1;  // the largest VmRSS seen between passes
  int passes = 0;
  std::string outcome;   // the last "poll" record, or "read" when none
  long budget_mib = 24;  // what the peak may add to the idle RSS
  std::string error;
};

// The service polling once a second against a host that answers every page
// request with the same hostile page, `passes` times, for each page at once.
std::vector<HostilePageFigures> MeasureHostilePages(const World& world, int passes);

// Peers for running the service by hand (under a profiler): prints the
// environment to start it with, then adds `n` detections with snapshots of
// `bytes` for every line "n bytes" read from standard input.
int Serve(const World& world, bool https);

}  // namespace bench
