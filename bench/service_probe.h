// The running service binary as the benchmarks see it: started with a chosen
// environment, read through /proc, signalled and awaited by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace bench {

struct ProcMemory {
  long private_dirty_kib = -1;  // smaps_rollup Private_Dirty
  long rss_kib = -1;            // status VmRSS
  long hwm_kib = -1;            // status VmHWM: the peak RSS so far
};

class ServiceProcess {
 public:
  // Starts `binary` with exactly `env`; standard error goes to `log_path`.
  ServiceProcess(const std::string& binary, const std::map<std::string, std::string>& env,
                 const std::string& log_path);
  ~ServiceProcess();  // SIGKILL and reap if still running
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  ProcMemory Memory() const;
  // Starts a new peak (VmHWM) at the present resident size.
  bool ResetPeak() const;
  // utime + stime of every thread, from /proc/PID/stat.
  std::chrono::nanoseconds CpuTimeStat() const;
  // Time on a CPU of every thread, from /proc/PID/task/*/schedstat (ns resolution).
  std::chrono::nanoseconds CpuTimeSched() const;
  // Blocks until the process ends; its exit status, or -signal.
  int Wait();
  bool running() const { return !status_.has_value(); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A fresh empty directory under TMPDIR; removed with its content by the dtor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bench
