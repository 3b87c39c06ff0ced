// A program started for a test or a benchmark, usually the built service:
// exactly the environment given (and the sanitizer runtime's options),
// standard error (and optionally standard output) kept in memory or written
// to a file, signals sent by pid, the end awaited with a bound, and its
// memory and CPU time read through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/proc_stats.h"

namespace testing_support {

struct ProcessOptions {
  std::vector<std::string> args{};  // after the program's name
  // The whole environment, but for the sanitizer runtime's options
  // (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS): those that
  // `env` does not set come from this process. They configure the build,
  // not the program, and a child under ThreadSanitizer needs the same
  // suppressions as the test that runs it.
  std::map<std::string, std::string> env{};
  std::string stderr_file{};    // empty: standard error kept in memory
  bool capture_stdout = false;  // else standard output goes to /dev/null
  std::optional<uid_t> uid{};   // run as this user ...
  gid_t gid = 0;                // ... and this group
};

// The words that start `binary` as ServiceProcess does (its arguments
// follow them): the binary itself, or an emulator and a tracer in front of
// it. For a test that starts the service through another program.
std::vector<std::string> Launch(const std::string& binary);

class ServiceProcess {
 public:
  // Starts `binary`; standard input is /dev/null. A binary built for
  // another machine (a cross-build's tests) runs under that build's
  // emulator. With PELORIN_TRACE_DIR set, the service (a binary named
  // `pelorin`) has its system calls logged to a file of its own in that
  // folder: by strace, or by the emulator's own log under emulation (see
  // testing/syscall_trace.h). Returns once the child
  // runs `binary` (or has failed to); it inherits only standard input,
  // output and error. The process is killed when the thread that started it
  // ends, so that a test that dies leaves no process behind.
  ServiceProcess(const std::string& binary, ProcessOptions options);
  // Exactly `env`, standard error kept in memory.
  ServiceProcess(const std::string& binary, const std::map<std::string, std::string>& env);
  ~ServiceProcess();  // kills the process if it still runs, and reaps it
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return !status_.has_value(); }
  // Sends `sig` unless the process has been reaped.
  void Signal(int sig);
  // The exit status, or -signal when a signal ended it; nullopt when it
  // still runs after `timeout`. Returns as soon as the process ends. Once a
  // status is returned, Stderr() and Stdout() hold all it wrote.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // What it wrote so far (empty when written to a file, or not captured).
  std::string Stderr() const;
  std::string Stdout() const;
  // True once standard error or output holds `text`, within `timeout`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

  ProcMemory Memory() const { return ReadProcMemory(pid_); }
  bool ResetPeak() const { return ResetPeakResident(pid_); }
  std::chrono::nanoseconds CpuTimeStat() const { return CpuTimeFromStat(pid_); }
  std::chrono::nanoseconds CpuTimeSched() const { return CpuTimeFromSchedstat(pid_); }

 private:
  void Drain(int fd, std::string& into);
  void JoinReaders();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // becomes readable when the process ends
  std::optional<int> status_;
  std::vector<std::thread> readers_;
  mutable std::mutex mu_;
  std::string stderr_;
  std::string stdout_;
};

}  // namespace testing_support
