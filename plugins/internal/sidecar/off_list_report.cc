#include "plugins/internal/sidecar/off_list_report.h"

#include <seccomp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace sidecar {
namespace {

void Write(std::string_view text) { (void)!write(STDERR_FILENO, text.data(), text.size()); }

// Runs in the thread that made the call. The number goes out first with
// async-signal-safe calls only; the name is then looked up with libseccomp,
// which allocates: a trap inside malloc would hang here rather than name
// the call, but every call that malloc makes is on the list. (A table of
// names made in advance would cost every process of these builds memory.)
void OnOffListCall(int sig, siginfo_t* info, void*) {
  char number[16];
  const auto printed = std::to_chars(number, number + sizeof number, info->si_syscall);
  Write("system call ");
  Write(std::string_view(number, printed.ptr));
  if (char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, info->si_syscall)) {
    Write(" (");
    Write(name);
    Write(")");
    std::free(name);
  }
  Write(" is not on the allow-list\n");
  // The signal's default action ends the process, as if no handler were
  // installed; it stays blocked here until it is unblocked below.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  std::_Exit(128 + sig);  // not reached
}

}  // namespace

base::Status InstallOffListReporter() {
  struct sigaction action{};
  action.sa_sigaction = &OnOffListCall;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSYS, &action, nullptr) != 0) {
    return base::Fail(
        base::Error::Wrap("system call filter: SIGSYS handler", base::ErrnoError(errno)));
  }
  return {};
}

}  // namespace sidecar
