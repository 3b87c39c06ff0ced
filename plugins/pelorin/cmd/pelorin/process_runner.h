// Starts the built service binary (or another program a test needs) for
// tests: a chosen environment, standard error captured, signals sent by pid,
// exit awaited with a generous bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelorin_test {

class ServiceProcess {
 public:
  // Starts `binary` with exactly `env` as its environment, as user `uid`
  // (and group `gid`) when given. Returns once the child runs `binary` (or
  // has failed to); it inherits only standard input, output and error.
  ServiceProcess(const std::string& binary, const std::map<std::string, std::string>& env,
                 std::optional<uid_t> uid = std::nullopt, gid_t gid = 0);
  // Starts `binary` with these arguments after its name.
  ServiceProcess(const std::string& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);
  ~ServiceProcess();  // kills the process if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status, or -signal when a signal ended it; nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything written to standard error so far.
  std::string Stderr() const;
  // Waits until standard error holds `text`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  void Start(const std::string& binary, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, std::optional<uid_t> uid, gid_t gid);

  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string stderr_;
};

}  // namespace pelorin_test
