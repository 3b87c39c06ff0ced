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

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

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

// The machines whose filter can be made, whatever machine runs the code:
// the filter checks the architecture of each call and numbers calls the
// way that architecture does.
enum class FilterArch {
  kNative,
  kX86_64,
  kAarch64,
};

// One instruction of classic BPF, as the kernel's struct sock_filter.
struct BpfInstruction {
  std::uint16_t code;
  std::uint8_t jt;
  std::uint8_t jf;
  std::uint32_t k;
};

// What the exported list is made for. `self` stands for the process whose
// signals, limits and priorities it may change (the installer's getpid()).
// `omitted_call` (a test's seam) leaves that call off the list.
struct AllowListRequest {
  FilterArch arch = FilterArch::kNative;
  OffListAction off_list = OffListAction::kTrap;
  int kept_handler = 0;
  pid_t self = 0;
  std::string_view omitted_call{};
};

// The program InstallSyscallAllowList would load, made for `request` and not
// loaded, so that a test can run the calls a trace saw through it.
[[nodiscard]] base::Result<std::vector<BpfInstruction>> ExportSyscallAllowList(
    const AllowListRequest& request);

}  // namespace sidecar
