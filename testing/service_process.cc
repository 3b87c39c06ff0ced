#include "testing/service_process.h"

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "testing/fixture_failure.h"
#include "testing/wait_until.h"

namespace testing_support {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
                                             "TSAN_OPTIONS"};

#ifdef TARGET_EMULATOR
// True for an executable built for the machine this test was built for,
// which the kernel runs only through an emulator when the test itself runs
// under one.
bool BuiltForThisMachine(const std::string& path) {
#if defined(__aarch64__)
  constexpr std::uint16_t kMachine = EM_AARCH64;
#elif defined(__x86_64__)
  constexpr std::uint16_t kMachine = EM_X86_64;
#else
  constexpr std::uint16_t kMachine = EM_NONE;
#endif
  Elf64_Ehdr header{};
  std::ifstream file(path, std::ios::binary);
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
  return std::equal(header.e_ident, header.e_ident + SELFMAG, ELFMAG) &&
         header.e_machine == kMachine;
}
#endif

}  // namespace

std::vector<std::string> Launch(const std::string& binary) {
  std::vector<std::string> words;
#ifdef TARGET_EMULATOR
  const bool emulated = BuiltForThisMachine(binary);
  if (emulated) words.push_back(TARGET_EMULATOR);
#else
  constexpr bool emulated = false;
#endif
  const char* trace_dir = std::getenv("PELORIN_TRACE_DIR");
  const std::size_t slash = binary.rfind('/');
  if (trace_dir != nullptr && *trace_dir != '\0' &&
      binary.substr(slash == std::string::npos ? 0 : slash + 1) == "pelorin") {
    static std::atomic<int> runs{0};
    const std::string log = std::string(trace_dir) + "/" + std::to_string(getpid()) + "-" +
                            std::to_string(runs++) + ".log";
    if (emulated) {
      words.insert(words.end(), {"-d", "strace", "-D", log});
    } else {
      // -D: strace runs beside it, so the process keeps its own id, and
      // the test's signals and waits reach the service itself.
      words.insert(words.begin(),
                   {"/usr/bin/strace", "-D", "-f", "-qq", "-e", "raw=all", "-o", log});
    }
  }
  words.push_back(binary);
  return words;
}

namespace {

Pipe MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) FixtureFailure("cannot make a pipe");
  return {fds[0], fds[1]};
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& binary,
                               const std::map<std::string, std::string>& env)
    : ServiceProcess(binary, ProcessOptions{.env = env}) {}

ServiceProcess::ServiceProcess(const std::string& binary, ProcessOptions options) {
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> arg_texts = Launch(binary);
  const std::string program = arg_texts.front();
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> env = std::move(options.env);
  for (const char* name : kSanitizerOptions) {
    if (const char* value = std::getenv(name); value != nullptr) env.try_emplace(name, value);
  }
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) FixtureFailure("cannot open /dev/null");
  int err_fd = -1;
  Pipe err_pipe, out_pipe;
  if (options.stderr_file.empty()) {
    err_pipe = MakePipe();
    err_fd = err_pipe.write;
  } else {
    err_fd = open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err_fd < 0) FixtureFailure("cannot open " + options.stderr_file);
  }
  if (options.capture_stdout) out_pipe = MakePipe();
  // Closed by the exec (or the child's end): once the parent reads its end
  // of file, the child runs `binary` and holds nothing of the test's.
  const Pipe exec_pipe = MakePipe();
  const int out_fd = options.capture_stdout ? out_pipe.write : null_fd;

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) FixtureFailure("cannot fork");
  if (pid_ == 0) {
    dup2(null_fd, 0);
    // Standard output stays out of the test runner's pipe, so a leftover
    // child can never hold the runner waiting.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Nothing else of the test's: the listening sockets of its servers would
    // stay open in the child, and show as the child's own.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (options.uid &&
        (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(*options.uid) != 0)) {
      _exit(126);
    }
    // Dies with the test even when the test itself is killed (set after
    // setuid, which clears it).
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(null_fd);
  close(err_fd);
  if (options.capture_stdout) close(out_pipe.write);
  close(exec_pipe.write);
  char ignored;
  while (read(exec_pipe.read, &ignored, 1) < 0 && errno == EINTR) {
  }
  close(exec_pipe.read);
  // glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage, so
  // the system call is made directly.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (err_pipe.read >= 0) {
    readers_.emplace_back([this, fd = err_pipe.read] { Drain(fd, stderr_); });
  }
  if (out_pipe.read >= 0) {
    readers_.emplace_back([this, fd = out_pipe.read] { Drain(fd, stdout_); });
  }
}

ServiceProcess::~ServiceProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  JoinReaders();
  if (pidfd_ >= 0) close(pidfd_);
}

void ServiceProcess::Drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
}

void ServiceProcess::JoinReaders() {
  for (std::thread& t : readers_) t.join();
  readers_.clear();
}

void ServiceProcess::Signal(int sig) {
  if (running()) kill(pid_, sig);
}

std::optional<int> ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      // The pipes close with the process: what it wrote is all read.
      JoinReaders();
      return status_;
    }
    if (r < 0 && errno != EINTR) FixtureFailure("cannot wait for process " + std::to_string(pid_));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    // The process descriptor wakes the wait the moment the process ends.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      poll(&p, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 1)));
    }
  }
}

std::string ServiceProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::string ServiceProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

bool ServiceProcess::WaitForStderr(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

bool ServiceProcess::WaitForStdout(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

}  // namespace testing_support
