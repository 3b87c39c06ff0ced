/*
 * Applies the per-process /proc helpers to the calling process, turning KiB into bytes and an
 * unreadable figure (-1) into 0.
 */
#include "testing/peak_memory.h"

#include <unistd.h>

#include "testing/proc_stats.h"

namespace testing_support {

bool ResetPeakResident() { return ResetPeakResident(getpid()); }

std::size_t PeakResidentBytes() {
  const long kib = ReadProcMemory(getpid()).hwm_kib;
  return kib < 0 ? 0 : static_cast<std::size_t>(kib) * 1024;
}

}  // namespace testing_support
