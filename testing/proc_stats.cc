#include "testing/proc_stats.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace testing_support {
namespace {

std::string ProcDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The number after "<key>:" in a /proc file of "Key: value kB" lines, or -1.
long ReadKib(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace

ProcMemory ReadProcMemory(pid_t pid) {
  const std::string dir = ProcDir(pid);
  ProcMemory m;
  m.private_dirty_kib = ReadKib(dir + "/smaps_rollup", "Private_Dirty");
  m.rss_kib = ReadKib(dir + "/status", "VmRSS");
  m.hwm_kib = ReadKib(dir + "/status", "VmHWM");
  return m;
}

bool ResetPeakResident(pid_t pid) {
  std::ofstream out(ProcDir(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::chrono::nanoseconds CpuTimeFromStat(pid_t pid) {
  std::ifstream in(ProcDir(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name ends at the last ')'; utime and stime are fields 14 and
  // 15 of the line, so the 12th and 13th after the name.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::chrono::nanoseconds(0);
  std::istringstream rest(text.substr(name_end + 1));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  const long hz = sysconf(_SC_CLK_TCK);
  return std::chrono::nanoseconds((utime + stime) * 1'000'000'000LL / hz);
}

std::chrono::nanoseconds CpuTimeFromSchedstat(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(ProcDir(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long on_cpu = 0;
    if (in >> on_cpu) total += on_cpu;
  }
  return std::chrono::nanoseconds(total);
}

}  // namespace testing_support
