// An allow-list of system calls (seccomp, through libseccomp): from now on,
// every thread of the process may make only the calls that a sidecar was
// seen to make (traced through its whole test suite: TLS, proxies, name
// lookups through files and DNS, the resolver's services, saves and the
// stop), plus those its libraries make on paths the tests do not reach, with
// their arguments checked where an argument decides what a call can reach:
// threads only, no new processes; sockets of the Internet families and
// connected Unix pairs; signals, limits and priorities of the process
// itself. The list, one line per group with what needs it, is in
// syscall_filter.cc.
//
// A call off the list either fails with EPERM (the package's build: a
// library gets an error it can handle, never a killed process) or ends the
// process with SIGSYS after naming the call on standard error (developers'
// and test builds, PELORIN_TRAP_UNLISTED_CALLS), so that a call that a
// library starts making is found by the tests, not by an operator. A few
// calls that the libraries are known to try and do without (netlink and
// path-named Unix sockets for the resolver) fail with EPERM in every build.
#pragma once

#include "plugins/internal/base/error.h"

namespace sidecar {

enum class OffListAction {
  kFail,  // EPERM
  kTrap,  // SIGSYS: the call is named on standard error, the process ends
};

// What this build does with a call off the list.
OffListAction BuildOffListAction();

// True when the kernel can filter system calls.
bool SyscallFilterAvailable();

// Installs the list for every thread (no_new_privs is set on the way, as a
// filter requires). Filters stack: there is no way back. Call it once.
// `kept_handler`, when not 0, is a signal whose handler may no longer be
// changed, only read.
[[nodiscard]] base::Status InstallSyscallAllowList(OffListAction off_list, int kept_handler = 0);

}  // namespace sidecar
