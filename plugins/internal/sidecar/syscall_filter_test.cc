// The allow-list against what the service was seen to call: every call of
// the traces recorded through the service's tests (strace on amd64, QEMU's
// log for arm64; scripts/trace-syscalls.sh) must pass the filter made for
// that architecture, run here by a classic BPF evaluator without loading
// it, so that both lists are checked on any machine. A call taken off the
// list must make the check fail, and the arguments the list checks must
// decide as confinement.md says on both architectures.
#include "plugins/internal/sidecar/syscall_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "plugins/internal/sidecar/every_thread.h"
#include "testing/file_text.h"
#include "testing/seccomp_bpf.h"
#include "testing/syscall_trace.h"

namespace sidecar {
namespace {

using testing_support::ArgKind;
using testing_support::SeccompCall;
using testing_support::TracedCall;

struct Machine {
  const char* name;  // Debian's, as the trace files are named
  FilterArch arch;
  std::uint32_t audit_arch;
};
constexpr Machine kMachines[] = {
    {"amd64", FilterArch::kX86_64, SCMP_ARCH_X86_64},
    {"arm64", FilterArch::kAarch64, SCMP_ARCH_AARCH64},
};

// The id the filters are made for, in place of `self` in a trace.
constexpr pid_t kSelf = 4321;
// Some address, for `ptr`.
constexpr std::uint64_t kAddress = 0x00007f3a12345000;

std::vector<TracedCall> Trace(const Machine& machine) {
  const std::string path = std::string(SYSCALL_TRACES_DIR) + "/" + machine.name + ".trace";
  base::Result<std::vector<TracedCall>> calls =
      testing_support::ParseTrace(testing_support::ReadFileText(path));
  EXPECT_TRUE(calls) << path << ": " << calls.error().message();
  if (!calls) return {};
  EXPECT_FALSE(calls->empty()) << path << " holds no calls";
  return std::move(*calls);
}

std::vector<BpfInstruction> Filter(const Machine& machine, std::string_view omitted = {}) {
  base::Result<std::vector<BpfInstruction>> program =
      ExportSyscallAllowList({.arch = machine.arch,
                              .off_list = OffListAction::kTrap,
                              .kept_handler = RestrictSignal(),
                              .self = kSelf,
                              .omitted_call = omitted});
  EXPECT_TRUE(program) << program.error().message();
  return program ? std::move(*program) : std::vector<BpfInstruction>{};
}

// What the filter does with `call`: its action, the same for every value an
// unknown argument could take, or a text saying why not.
std::string Verdict(const std::vector<BpfInstruction>& filter, const Machine& machine,
                    const TracedCall& call) {
  const int nr = seccomp_syscall_resolve_name_arch(machine.audit_arch, call.name.c_str());
  if (nr < 0) return "not a call of " + std::string(machine.name);
  std::set<std::string> verdicts;
  for (const std::uint64_t unknown : {std::uint64_t{0}, ~std::uint64_t{0}, kAddress}) {
    SeccompCall data{.nr = nr, .arch = machine.audit_arch};
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      switch (call.args[i].kind) {
        case ArgKind::kValue:
          data.args[i] = call.args[i].value;
          break;
        case ArgKind::kPointer:
          data.args[i] = kAddress;
          break;
        case ArgKind::kSelf:
          data.args[i] = kSelf;
          break;
        case ArgKind::kUnknown:
          data.args[i] = unknown;
          break;
      }
    }
    base::Result<std::uint32_t> action = testing_support::RunSeccompFilter(filter, data);
    verdicts.insert(action ? testing_support::SeccompActionName(*action)
                           : "broken program: " + action.error().message());
  }
  if (verdicts.size() > 1) return "depends on an argument the trace does not show";
  return *verdicts.begin();
}

// Passing: allowed, or refused with an errno on purpose (netlink and Unix
// sockets, clone3), which the libraries handle. Off the list is a trap here.
bool Passes(const std::string& verdict) {
  return verdict == "allow" || verdict.starts_with("errno");
}

std::string Shown(const TracedCall& call) {
  std::vector<TracedCall> one{call};
  std::string text = testing_support::FormatTrace(one);
  if (!text.empty()) text.pop_back();
  return text;
}

TEST(SyscallAllowList, EveryTracedCallPassesItsArchitecturesFilter) {
  for (const Machine& machine : kMachines) {
    const std::vector<BpfInstruction> filter = Filter(machine);
    const std::vector<TracedCall> trace = Trace(machine);
    for (const TracedCall& call : trace) {
      const std::string verdict = Verdict(filter, machine, call);
      EXPECT_TRUE(Passes(verdict)) << machine.name << ": " << Shown(call) << ": " << verdict;
    }
  }
}

TEST(SyscallAllowList, TakingATracedCallOffTheListFailsTheCheck) {
  for (const Machine& machine : kMachines) {
    std::set<std::string> names;
    const std::vector<TracedCall> trace = Trace(machine);
    for (const TracedCall& call : trace) names.insert(call.name);
    for (const std::string& name : names) {
      const std::vector<BpfInstruction> filter = Filter(machine, name);
      bool refused = false;
      for (const TracedCall& call : trace) {
        if (call.name == name && !Passes(Verdict(filter, machine, call))) refused = true;
      }
      // A call the list refuses with an errno on purpose stays refused so.
      EXPECT_TRUE(refused || name == "clone3")
          << machine.name << ": " << name << " passes though it is off the list";
    }
  }
}

// What confinement.md promises of the checked arguments, on each machine.
TEST(SyscallAllowList, CheckedArgumentsDecideOnEveryArchitecture) {
  constexpr std::uint64_t kThread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                    CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS |
                                    CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  const std::uint64_t kept = static_cast<std::uint64_t>(RestrictSignal());
  struct Case {
    const char* what;
    TracedCall call;
    const char* verdict;
  };
  const Case cases[] = {
      {"a thread", {"clone", {{{ArgKind::kValue, kThread}}}}, "allow"},
      {"fork", {"clone", {{{ArgKind::kValue, SIGCHLD}}}}, "trap"},
      {"clone3 falls back to clone", {"clone3", {}}, "errno 38"},
      {"TCP over IPv6",
       {"socket", {{{ArgKind::kValue, AF_INET6}, {ArgKind::kValue, SOCK_STREAM | SOCK_CLOEXEC}}}},
       "allow"},
      {"netlink refused quietly",
       {"socket", {{{ArgKind::kValue, AF_NETLINK}, {ArgKind::kValue, SOCK_RAW}}}},
       "errno 1"},
      {"a packet socket",
       {"socket", {{{ArgKind::kValue, AF_PACKET}, {ArgKind::kValue, SOCK_RAW}}}},
       "trap"},
      {"opening to read",
       {"openat",
        {{{ArgKind::kValue, 0xffffff9c},
          {ArgKind::kPointer, 0},
          {ArgKind::kValue, O_RDONLY | O_CLOEXEC}}}},
       "allow"},
      {"opening to truncate",
       {"openat",
        {{{ArgKind::kValue, 0xffffff9c},
          {ArgKind::kPointer, 0},
          {ArgKind::kValue, O_WRONLY | O_TRUNC}}}},
       "trap"},
      {"making a set-user-id file",
       {"openat",
        {{{ArgKind::kValue, 0xffffff9c},
          {ArgKind::kPointer, 0},
          {ArgKind::kValue, O_WRONLY | O_CREAT},
          {ArgKind::kValue, 04755}}}},
       "trap"},
      {"a signal to itself",
       {"kill", {{{ArgKind::kSelf, 0}, {ArgKind::kValue, SIGTERM}}}},
       "allow"},
      {"a signal to another",
       {"kill", {{{ArgKind::kValue, 1}, {ArgKind::kValue, SIGTERM}}}},
       "trap"},
      {"reading the kept handler",
       {"rt_sigaction",
        {{{ArgKind::kValue, kept},
          {ArgKind::kValue, 0},
          {ArgKind::kPointer, 0},
          {ArgKind::kValue, 8}}}},
       "allow"},
      {"changing the kept handler",
       {"rt_sigaction",
        {{{ArgKind::kValue, kept},
          {ArgKind::kPointer, 0},
          {ArgKind::kValue, 0},
          {ArgKind::kValue, 8}}}},
       "trap"},
      {"binding", {"bind", {}}, "trap"},
      {"starting a program", {"execve", {}}, "trap"},
  };
  for (const Machine& machine : kMachines) {
    const std::vector<BpfInstruction> filter = Filter(machine);
    for (const Case& c : cases) {
      EXPECT_EQ(Verdict(filter, machine, c.call), c.verdict) << machine.name << ": " << c.what;
    }
    // A call numbered for another architecture fails, never ends the process.
    const Machine& other = &machine == &kMachines[0] ? kMachines[1] : kMachines[0];
    SeccompCall foreign{.nr = 0, .arch = other.audit_arch};
    base::Result<std::uint32_t> action = testing_support::RunSeccompFilter(filter, foreign);
    ASSERT_TRUE(action) << action.error().message();
    EXPECT_EQ(*action, SECCOMP_RET_ERRNO | EPERM) << machine.name;
  }
}

// The evaluator is only worth its verdicts if the kernel agrees: a child
// loads this machine's exported program (off-list calls failing with EPERM)
// and makes calls whose outcome only the filter decides; each must end as
// the evaluator said it would. Not where the kernel offers no filter (QEMU).
TEST(SyscallAllowList, TheKernelDecidesAsTheEvaluatorSays) {
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) GTEST_SKIP() << "no system call filter here";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    const pid_t self = getpid();
    const std::uint64_t at_cwd = static_cast<std::uint32_t>(AT_FDCWD);
    const auto path = reinterpret_cast<std::uint64_t>("/dev/null");
    struct Call {
      const char* what;
      long nr;
      std::array<std::uint64_t, 6> args;
    };
    const Call calls[] = {
        {"socket inet6 stream", SYS_socket, {AF_INET6, SOCK_STREAM | SOCK_CLOEXEC}},
        {"socket netlink", SYS_socket, {AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC}},
        {"socket packet", SYS_socket, {AF_PACKET, SOCK_RAW | SOCK_CLOEXEC}},
        {"openat to read", SYS_openat, {at_cwd, path, O_RDONLY | O_CLOEXEC}},
        {"openat to truncate", SYS_openat, {at_cwd, path, O_WRONLY | O_TRUNC | O_CLOEXEC}},
        {"kill itself", SYS_kill, {static_cast<std::uint64_t>(self), 0}},
        {"kill init", SYS_kill, {1, 0}},
        {"getpgid", SYS_getpgid, {0}},
        {"clone3", SYS_clone3, {0, 0}},
    };
    base::Result<std::vector<BpfInstruction>> program = ExportSyscallAllowList(
        {.off_list = OffListAction::kFail, .kept_handler = RestrictSignal(), .self = self});
    std::string expected[std::size(calls)];
    for (std::size_t i = 0; program && i < std::size(calls); ++i) {
      SeccompCall data{.nr = static_cast<int>(calls[i].nr), .arch = seccomp_arch_native()};
      data.args = calls[i].args;
      base::Result<std::uint32_t> action = testing_support::RunSeccompFilter(*program, data);
      expected[i] = action ? testing_support::SeccompActionName(*action) : "broken program";
    }
    sock_fprog prog{static_cast<unsigned short>(program ? program->size() : 0),
                    program ? reinterpret_cast<sock_filter*>(program->data()) : nullptr};
    if (!program || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      _exit(3);
    }
    std::string report;
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      const auto& a = calls[i].args;
      const long r = syscall(calls[i].nr, a[0], a[1], a[2], a[3], a[4], a[5]);
      const std::string seen = r >= 0 ? "allow" : "errno " + std::to_string(errno);
      if (seen != expected[i]) {
        report +=
            std::string(calls[i].what) + ": kernel " + seen + ", evaluator " + expected[i] + "\n";
      }
    }
    if (write(out[1], report.data(), report.size()) < 0) _exit(4);
    _exit(0);
  }
  close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace sidecar
