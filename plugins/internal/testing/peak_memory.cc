/*
 * Resets and reads this process's peak resident memory through Linux's /proc files.
 */
#include "plugins/internal/testing/peak_memory.h"

#include <fstream>
#include <string>

namespace testing_support {

bool ResetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // Flushing forces the write now, so a refusal by the kernel shows in the returned state.
  out.flush();
  return static_cast<bool>(out);
}

std::size_t PeakResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // "VmHWM:    2048 kB" gives 2048 * 1024 = 2097152; stoull skips the blanks and stops at the
    // unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // "... kB"
  }
  return 0;
}

}  // namespace testing_support
