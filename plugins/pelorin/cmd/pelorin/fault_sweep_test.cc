// The fault sweep (testing/fault_sweep.h): the scenario once with nothing
// failing counts the allocation and socket points, then each chosen point
// fails once, and persistently, in a run of its own.
//
// In the test command a sample runs: a few points of each kind and mode,
// drawn from a seed that changes each month (year * 100 + month), printed.
// scripts/faults.sh runs the whole sweep through FaultSweep.AllPoints:
//   PELORIN_FAULT_SWEEP=1           run it (else it is skipped)
//   PELORIN_FAULT_KINDS=socket,new,ssl/100,new@500-540  the kinds (alloc,
//                                    socket) or calls (new, curl, ssl, json,
//                                    create, connect, send, recv, poll, tls)
//                                    swept, each optionally every K-th point
//                                    only, and only from point A to B
//   PELORIN_FAULT_LIST=FILE          the faults FILE lists instead, one
//                                    "kind:N:mode" a line
//   PELORIN_FAULT_SHARD=I/N          every N-th point, starting at the I-th
// and FaultSweep.OnePoint runs PELORIN_FAULT_RUN=alloc:12:once alone.
#include "testing/fault_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing_support::DescribeFaultRun;
using testing_support::FaultRunResult;
using testing_support::RunFaultScenario;

const testing_support::FaultSweepSetup kSetup{PELORIN_FAULTS_BINARY, PELORIN_BINARY};

std::string Env(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string Reproduce(const std::string& fault) {
  return "PELORIN_FAULT_RUN=" + fault + " " + std::string(FAULT_SWEEP_TEST) +
         " --gtest_filter=FaultSweep.OnePoint";
}

// The clean run: its counts and descriptors, checked like every other run.
FaultRunResult CleanRun() {
  FaultRunResult clean = RunFaultScenario(kSetup, "count", std::nullopt);
  EXPECT_TRUE(clean.ok()) << DescribeFaultRun(clean, Reproduce("count"));
  EXPECT_GT(clean.points["alloc"], 0u);
  EXPECT_GT(clean.points["socket"], 0u);
  EXPECT_GT(clean.points["tls"], 0u);
  EXPECT_GT(clean.points["json"], 0u);
  return clean;
}

std::string CountsText(const FaultRunResult& clean) {
  std::string out;
  for (const auto& [name, n] : clean.points) out += " " + name + "=" + std::to_string(n);
  return out;
}

struct Tally {
  int runs = 0;
  int not_reached = 0;
  std::vector<std::string> failed{};
  std::vector<std::string> unsurvivable{};  // "alloc:12:once\t<where it escaped>"
  std::vector<std::string> library_leaks{};
  std::vector<std::string> library_crashes{};
};

FaultRunResult RunPoint(const std::string& fault, int descriptor_limit, Tally& tally) {
  FaultRunResult run = RunFaultScenario(kSetup, fault, descriptor_limit);
  ++tally.runs;
  if (run.site.empty()) ++tally.not_reached;
  const char* verdict = !run.ok()           ? "FAILED "
                        : run.unsurvivable  ? "ABORTED"
                        : run.library_leak  ? "LIBLEAK"
                        : run.library_crash ? "LIBCRSH"
                                            : "ok     ";
  if (run.library_leak) tally.library_leaks.push_back(fault + "\t" + run.site);
  if (run.library_crash) tally.library_crashes.push_back(fault + "\t" + run.site);
  std::cout << verdict << " " << fault << " (" << (run.site.empty() ? "not reached" : run.site)
            << ")";
  if (run.unsurvivable) {
    std::cout << " bad_alloc escaped at " << run.escaped_at;
    tally.unsurvivable.push_back(fault + "\t" + run.site + "\t" + run.escaped_at);
  }
  std::cout << std::endl;
  if (!run.ok()) {
    tally.failed.push_back(fault);
    ADD_FAILURE() << DescribeFaultRun(run, Reproduce(fault));
  }
  return run;
}

std::uint64_t MonthSeed() {
  const std::string given = Env("PELORIN_FAULT_SEED");
  if (!given.empty()) return std::stoull(given);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return static_cast<std::uint64_t>(utc.tm_year + 1900) * 100 + utc.tm_mon + 1;
}

TEST(FaultSweep, SampleOfPoints) {
  const FaultRunResult clean = CleanRun();
  if (HasFailure()) return;
  const std::uint64_t seed = MonthSeed();
  std::cout << "fault sample: seed " << seed << " (PELORIN_FAULT_SEED=" << seed
            << " repeats it); clean run:" << CountsText(clean) << std::endl;
  std::mt19937_64 rng(seed);
  Tally tally;
  struct Draw {
    const char* kind;
    const char* mode;
    int n;
  };
  for (const Draw& draw : {Draw{"alloc", "once", 4}, Draw{"alloc", "persistent", 1},
                           Draw{"socket", "once", 4}, Draw{"socket", "persistent", 2}}) {
    const std::uint64_t total = clean.points.at(draw.kind);
    for (int i = 0; i < draw.n; ++i) {
      const std::uint64_t point = std::uniform_int_distribution<std::uint64_t>(1, total)(rng);
      RunPoint(std::string(draw.kind) + ":" + std::to_string(point) + ":" + draw.mode,
               clean.descriptors, tally);
    }
  }
}

// Points that once failed the sweep, chosen by call rather than by number so
// that they stay put as the code changes.
TEST(FaultSweep, KnownFaults) {
  const FaultRunResult clean = CleanRun();
  if (HasFailure()) return;
  struct Case {
    const char* fault;
    const char* what;
  };
  const Case cases[] = {
      {"poll:1:once", "the signal waiter's first poll: a SIGTERM must still stop the service"},
      {"poll:1:persistent", "every poll: no request goes anywhere, and a SIGTERM still stops it"},
      {"json:1:once", "the first page's parser stack: that pass fails, the next one delivers"},
      {"json:1:persistent", "every parser stack: every pass fails, nothing is skipped"},
  };
  Tally tally;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunPoint(c.fault, clean.descriptors, tally);
  }
  EXPECT_EQ(tally.not_reached, 0);
}

TEST(FaultSweep, AllPoints) {
  if (Env("PELORIN_FAULT_SWEEP").empty()) GTEST_SKIP() << "PELORIN_FAULT_SWEEP=1 runs it";
  const FaultRunResult clean = CleanRun();
  if (HasFailure()) return;
  const std::string shard = Env("PELORIN_FAULT_SHARD", "0/1");
  const std::uint64_t shard_index = std::stoull(shard.substr(0, shard.find('/')));
  const std::uint64_t shards = std::stoull(shard.substr(shard.find('/') + 1));
  std::cout << "fault sweep: clean run:" << CountsText(clean) << "; shard " << shard << std::endl;
  Tally tally;
  // PELORIN_FAULT_LIST names a file of faults, one "kind:N:mode" a line (to
  // run again what an earlier sweep left out or failed); else the kinds.
  const std::string list = Env("PELORIN_FAULT_LIST");
  std::ifstream listed(list);
  ASSERT_TRUE(list.empty() || listed) << "cannot read " << list;
  std::string fault;
  for (std::uint64_t line = 0; !list.empty() && std::getline(listed, fault); ++line) {
    if (!fault.empty() && line % shards == shard_index) {
      RunPoint(fault, clean.descriptors, tally);
    }
  }
  // "socket,new,ssl/100": kinds or single calls, each optionally every K-th point.
  std::istringstream kinds(list.empty() ? Env("PELORIN_FAULT_KINDS", "alloc,socket") : "");
  std::string item;
  // Each shard takes the points whose rank in their item, plus the item's
  // place in the list, falls to it: the split depends on nothing a shard
  // counted itself (the clean runs of two shards may differ by a poll or
  // two).
  std::uint64_t place = 0;
  while (std::getline(kinds, item, ',')) {
    ++place;
    // kind[/every][@first-last]
    const std::size_t at = item.find('@');
    const std::string range = at == std::string::npos ? "" : item.substr(at + 1);
    item = item.substr(0, at);
    const std::size_t slash = item.find('/');
    const std::string kind = item.substr(0, slash);
    const std::uint64_t every =
        slash == std::string::npos ? 1 : std::stoull(item.substr(slash + 1));
    const auto total = clean.points.find(kind);
    ASSERT_NE(total, clean.points.end()) << "no such kind: " << kind;
    std::cout << "count\tpoints " << kind << "\t" << total->second << std::endl;
    const std::uint64_t first = range.empty() ? 1 : std::stoull(range.substr(0, range.find('-')));
    const std::uint64_t last =
        range.empty() ? total->second : std::stoull(range.substr(range.find('-') + 1));
    for (std::uint64_t point = first; point <= last; point += every) {
      if (((point - first) / every + place) % shards != shard_index) continue;
      for (const char* mode : {"once", "persistent"}) {
        RunPoint(kind + ":" + std::to_string(point) + ":" + mode, clean.descriptors, tally);
      }
    }
  }
  std::cout << "count\truns\t" << tally.runs << "\ncount\tnot reached\t" << tally.not_reached
            << "\ncount\tfailed\t" << tally.failed.size() << "\ncount\tunsurvivable\t"
            << tally.unsurvivable.size() << "\ncount\tlibrary leaks\t" << tally.library_leaks.size()
            << "\ncount\tlibrary crashes\t" << tally.library_crashes.size() << std::endl;
  for (const std::string& f : tally.failed) std::cout << "failed\t" << f << std::endl;
  for (const std::string& u : tally.unsurvivable) std::cout << "unsurvivable\t" << u << std::endl;
  for (const std::string& l : tally.library_leaks) std::cout << "library leak\t" << l << std::endl;
  for (const std::string& c : tally.library_crashes) {
    std::cout << "library crash\t" << c << std::endl;
  }
}

TEST(FaultSweep, OnePoint) {
  const std::string fault = Env("PELORIN_FAULT_RUN");
  if (fault.empty()) GTEST_SKIP() << "PELORIN_FAULT_RUN=alloc:12:once runs that point";
  const FaultRunResult clean = CleanRun();
  Tally tally;
  const FaultRunResult run = RunPoint(fault, clean.descriptors, tally);
  if (run.ok()) std::cout << run.service_log;  // a failure has shown it already
}

}  // namespace
