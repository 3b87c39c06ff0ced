#include "plugins/internal/sidecar/off_list_report.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "syscall_names.h"  // made when the build is configured

namespace sidecar {
namespace {

void Write(std::string_view text) { (void)!write(STDERR_FILENO, text.data(), text.size()); }

// Runs in the thread that made the call; only async-signal-safe calls (the
// names come from a table in read-only data, see syscall_names_gen.cc).
void OnOffListCall(int sig, siginfo_t* info, void*) {
  const int nr = info->si_syscall;
  char number[16];
  const auto printed = std::to_chars(number, number + sizeof number, nr);
  Write("system call ");
  Write(std::string_view(number, printed.ptr));
  if (nr >= 0 && nr < syscall_names::kNumbers && syscall_names::kAt[nr] != 0) {
    Write(" (");
    Write(syscall_names::kText + syscall_names::kAt[nr] - 1);
    Write(")");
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
