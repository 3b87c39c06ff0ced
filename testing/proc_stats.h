// What Linux tells about a running process through /proc: its memory, a
// reset of its peak, and the CPU time its threads used.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace testing_support {

struct ProcMemory {
  long private_dirty_kib = -1;  // smaps_rollup Private_Dirty
  long rss_kib = -1;            // status VmRSS
  long hwm_kib = -1;            // status VmHWM: the peak RSS so far
};

// -1 for a figure that could not be read.
ProcMemory ReadProcMemory(pid_t pid);

// Starts a new peak (VmHWM) at the present resident size, by writing 5 to
// clear_refs; false when the kernel does not allow it.
bool ResetPeakResident(pid_t pid);

// utime + stime of every thread, from /proc/PID/stat (clock-tick resolution).
std::chrono::nanoseconds CpuTimeFromStat(pid_t pid);

// Time on a CPU of every thread, from /proc/PID/task/*/schedstat
// (nanosecond resolution).
std::chrono::nanoseconds CpuTimeFromSchedstat(pid_t pid);

}  // namespace testing_support
