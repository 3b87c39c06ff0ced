/*
 * Starts one program with a chosen environment and measures it from outside through /proc. The
 * constructor forks and sets pid_, which the readers use to find their files. Wait() reaps the
 * process and stores its result in status_; from then on running() is false and the destructor
 * sends no signal. Memory and CPU time must be read before Wait(), since reaping removes the /proc
 * entries.
 */
#include "bench/service_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace bench {
namespace {

// The number after "<key>:" in a /proc file of "Key: value kB" lines.
long ReadKib(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS:    5120 kB", strtol skips the blanks and stops at " kB", giving 5120. A missing
    // file or key gives -1.
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& binary,
                               const std::map<std::string, std::string>& env,
                               const std::string& log_path) {
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once entries is complete: a growing vector would move its strings and
  // leave them dangling.
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_path);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copies, while log_fd itself closes at execve. A failed
    // execve does not fail the constructor; it shows as status 127 in Wait().
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(log_fd, 2);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
}

ServiceProcess::~ServiceProcess() {
  // A process that ended by itself but was not awaited still counts as running, so it is reaped
  // here.
  if (running() && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

ProcMemory ServiceProcess::Memory() const {
  const std::string dir = "/proc/" + std::to_string(pid_);
  ProcMemory m;
  m.private_dirty_kib = ReadKib(dir + "/smaps_rollup", "Private_Dirty");
  m.rss_kib = ReadKib(dir + "/status", "VmRSS");
  m.hwm_kib = ReadKib(dir + "/status", "VmHWM");
  return m;
}

bool ServiceProcess::ResetPeak() const {
  std::ofstream out("/proc/" + std::to_string(pid_) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::chrono::nanoseconds ServiceProcess::CpuTimeStat() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')'; utime and
  // stime are fields 14 and 15, so the 12th and 13th after it.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // The first word after ") " is field 3, so i equals the field number.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  // At 100 ticks a second, 7 ticks become 70 ms.
  return std::chrono::nanoseconds((utime + stime) * 1'000'000'000LL / hz);
}

std::chrono::nanoseconds ServiceProcess::CpuTimeSched() const {
  long long total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long on_cpu = 0;
    // A thread that ended since the listing yields no number and is skipped.
    if (in >> on_cpu) total += on_cpu;
  }
  return std::chrono::nanoseconds(total);
}

int ServiceProcess::Wait() {
  // Once reaped, the pid must not be awaited again, so later calls get the stored result.
  if (status_) return *status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) {
      status_ = -1;
      return *status_;
    }
  }
  // Exit code 3 gives 3; death by SIGKILL gives -9.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  return *status_;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                     "/pelorin-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace bench
