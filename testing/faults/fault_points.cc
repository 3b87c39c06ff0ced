#include "testing/faults/fault_points.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace fault_points {
namespace {

enum Group { kAlloc, kSocketGroup, kNoGroup };

constexpr const char* kSiteNames[] = {"new",     "curl", "ssl",  "json", "create",
                                      "connect", "send", "recv", "poll", "tls"};
constexpr int kSites = sizeof kSiteNames / sizeof kSiteNames[0];

Group GroupOf(Site site) { return site <= Site::kJson ? kAlloc : kSocketGroup; }

// Constant-initialised, so that calls made before the selection is read (by
// other static initialisers) are counted and never fail.
std::atomic<std::uint64_t> group_counts[2];
std::atomic<std::uint64_t> site_counts[kSites];
Group selected_group = kNoGroup;
int selected_site = -1;  // when one call is chosen rather than a whole kind
std::uint64_t selected_point = 0;
bool persistent = false;

[[noreturn]] void Usage() {
  Report(
      "pelorin-faults: PELORIN_FAULT must be count or KIND:N:once|persistent, KIND one of "
      "alloc socket new curl ssl json create connect send recv poll tls\n");
  std::_Exit(3);
}

void Selection() {
  const char* value = std::getenv("PELORIN_FAULT");
  if (value == nullptr || std::strcmp(value, "count") == 0) return;
  char kind[16] = {};
  unsigned long long point = 0;
  char mode[16] = {};
  if (std::sscanf(value, "%15[a-z]:%llu:%15[a-z]", kind, &point, mode) != 3 || point == 0 ||
      (std::strcmp(mode, "once") != 0 && std::strcmp(mode, "persistent") != 0) ||
      (std::strcmp(mode, "once") != 0 && std::strcmp(mode, "persistent") != 0)) {
    Usage();
  }
  selected_point = point;
  persistent = std::strcmp(mode, "persistent") == 0;
  if (std::strcmp(kind, "alloc") == 0) {
    selected_group = kAlloc;
  } else if (std::strcmp(kind, "socket") == 0) {
    selected_group = kSocketGroup;
  } else {
    for (int i = 0; i < kSites; ++i) {
      if (std::strcmp(kind, kSiteNames[i]) == 0) selected_site = i;
    }
    if (selected_site < 0) Usage();
    selected_group = GroupOf(static_cast<Site>(selected_site));
  }
}

void ReportTotals() {
  char line[512];
  int n = std::snprintf(line, sizeof line, "pelorin-faults: points alloc=%llu socket=%llu",
                        static_cast<unsigned long long>(group_counts[kAlloc].load()),
                        static_cast<unsigned long long>(group_counts[kSocketGroup].load()));
  for (int i = 0; i < kSites && n > 0 && n < static_cast<int>(sizeof line); ++i) {
    n += std::snprintf(line + n, sizeof line - n, " %s=%llu", kSiteNames[i],
                       static_cast<unsigned long long>(site_counts[i].load()));
  }
  if (n > 0 && n < static_cast<int>(sizeof line) - 1) std::strcpy(line + n, "\n");
  Report(line);
}

// An exception that escapes ends the process through std::terminate: the
// stack is written out first, so that a sweep run shows where it escaped.
[[noreturn]] void TerminateWithStack() {
  const char* what = "no exception";
  if (const std::exception_ptr escaped = std::current_exception()) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::bad_alloc&) {
      what = "std::bad_alloc";
    } catch (...) {
      what = "another exception";
    }
  }
  Report("pelorin-faults: std::terminate (");
  Report(what);
  Report("), stack:\n");
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
  std::abort();
}

// Reads the selection before main and reports the totals after it returns
// (or at exit()).
struct Lifetime {
  Lifetime() {
    Selection();
    // backtrace() loads its unwinder at its first call: now, before the
    // service confines itself.
    void* frame[1];
    backtrace(frame, 1);
    std::set_terminate(TerminateWithStack);
  }
  ~Lifetime() { ReportTotals(); }
};
Lifetime lifetime [[gnu::init_priority(101)]];

}  // namespace

bool ShouldFail(Site site) {
  const Group group = GroupOf(site);
  const std::uint64_t in_site =
      site_counts[static_cast<int>(site)].fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t in_group = group_counts[group].fetch_add(1, std::memory_order_relaxed) + 1;
  if (group != selected_group) return false;
  if (selected_site >= 0 && selected_site != static_cast<int>(site)) return false;
  const std::uint64_t n = selected_site >= 0 ? in_site : in_group;
  if (n < selected_point) return false;
  if (n == selected_point) {
    char line[128];
    std::snprintf(line, sizeof line, "pelorin-faults: fault at %s point %llu (%s)\n",
                  group == kAlloc ? "alloc" : "socket", static_cast<unsigned long long>(in_group),
                  kSiteNames[static_cast<int>(site)]);
    Report(line);
    return true;
  }
  return persistent;
}

void Report(const char* text) {
  // Standard error is no socket: the shim passes this straight on.
  const std::size_t size = std::strlen(text);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(STDERR_FILENO, text + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace fault_points
