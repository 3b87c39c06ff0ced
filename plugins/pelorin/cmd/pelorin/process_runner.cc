#include "plugins/pelorin/cmd/pelorin/process_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace pelorin_test {

ServiceProcess::ServiceProcess(const std::string& binary,
                               const std::map<std::string, std::string>& env,
                               std::optional<uid_t> uid, gid_t gid) {
  Start(binary, {}, env, uid, gid);
}

ServiceProcess::ServiceProcess(const std::string& binary, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
  Start(binary, args, env, std::nullopt, 0);
}

void ServiceProcess::Start(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           std::optional<uid_t> uid, gid_t gid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Closed by the exec (or the child's end): once the parent reads its end
  // of file, the child runs `binary` and holds nothing of the test's.
  int exec_fds[2];
  if (pipe2(exec_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all{binary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(fds[1], 2);
    // Standard output stays out of the test runner's pipe, so a leftover
    // child can never hold the runner waiting.
    if (int null_fd = open("/dev/null", O_WRONLY); null_fd >= 0) dup2(null_fd, 1);
    // Nothing else of the test's: the listening sockets of its servers would
    // stay open in the child, and show as the child's own.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (uid && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*uid) != 0)) _exit(126);
    // Dies with the test even when the test itself is killed (set after
    // setuid, which clears it).
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  close(exec_fds[1]);
  char ignored;
  while (read(exec_fds[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  close(exec_fds[0]);
  stderr_fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(stderr_fd_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      stderr_.append(buf, static_cast<size_t>(n));
    }
  });
}

ServiceProcess::~ServiceProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  if (reader_.joinable()) reader_.join();
  close(stderr_fd_);
}

void ServiceProcess::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

std::optional<int> ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ServiceProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

bool ServiceProcess::WaitForStderr(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Stderr().find(text) != std::string::npos;
}

}  // namespace pelorin_test
