#include "plugins/internal/sidecar/syscall_filter.h"

#include <linux/sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "plugins/internal/sidecar/sanitizers.h"

namespace sidecar {
namespace {

// Calls that fail with EPERM. Names this libseccomp does not know for the
// machine are skipped.
constexpr const char* kRefused[] = {
    // Starting programs.
    "execve", "execveat",
    // Reading or changing other processes.
    "process_vm_readv", "process_vm_writev", "pidfd_getfd",
    // Serving: a sidecar only connects.
    "listen",
    // Mounts and the file-system view.
    "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen", "fsconfig",
    "fsmount", "fspick", "mount_setattr",
    // Namespaces.
    "unshare", "setns",
    // Kernel interfaces with a large attack surface, or that bypass this
    // filter (io_uring runs its operations without system calls).
    "bpf", "perf_event_open", "userfaultfd", "io_uring_setup", "io_uring_enter",
    "io_uring_register",
    // The kernel's key store.
    "keyctl", "add_key", "request_key",
    // Kernel modules, another kernel, power and swap.
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load", "reboot",
    "swapon", "swapoff",
    // Files reached by handle rather than by path, which path rules cannot see.
    "name_to_handle_at", "open_by_handle_at",
    // The machine's settings and accounting.
    "acct", "quotactl", "quotactl_fd", "syslog", "settimeofday", "clock_settime", "sethostname",
    "setdomainname", "iopl", "ioperm", "vhangup", "uselib", "lookup_dcookie", "nfsservctl",
    "fanotify_init"};

// Namespace flags of clone: each makes a new namespace.
constexpr unsigned long kNamespaceFlags[] = {CLONE_NEWNS,    CLONE_NEWUTS, CLONE_NEWIPC,
                                             CLONE_NEWUSER,  CLONE_NEWPID, CLONE_NEWNET,
                                             CLONE_NEWCGROUP};

// Terminal requests that push input into the terminal of whoever started
// the process.
constexpr unsigned long kRefusedIoctls[] = {TIOCSTI, TIOCLINUX};

struct ContextFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextFree>;

base::Error Failed(std::string_view step, int rc) {
  return base::Error::Wrap(step, base::ErrnoError(rc < 0 ? -rc : rc));
}

}  // namespace

bool SyscallFilterAvailable() {
  // EINVAL: a kernel built without seccomp.
  return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

base::Status InstallSyscallRefusals() {
  const Context ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return base::Fail("system call filter: cannot make a filter");
  const std::uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  // Every thread, the ones already running included; calls of another
  // architecture's numbering (32-bit calls from a 64-bit process) fail too,
  // instead of killing the process.
  const std::pair<scmp_filter_attr, std::uint32_t> attributes[] = {
      {SCMP_FLTATR_CTL_TSYNC, 1}, {SCMP_FLTATR_CTL_NNP, 1}, {SCMP_FLTATR_ACT_BADARCH, eperm}};
  for (const auto& [attr, value] : attributes) {
    if (int rc = seccomp_attr_set(ctx.get(), attr, value); rc != 0) {
      return base::Fail(Failed("system call filter: attribute " + std::to_string(attr), rc));
    }
  }
  auto refuse = [&](const char* name, std::uint32_t action, unsigned count,
                    const scmp_arg_cmp* args) -> base::Status {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return {};
    if (int rc = seccomp_rule_add_array(ctx.get(), action, nr, count, args); rc != 0) {
      return base::Fail(Failed(std::string("system call filter: rule for ") + name, rc));
    }
    return {};
  };
  for (const char* name : kRefused) {
    if (base::Status s = refuse(name, eperm, 0, nullptr); !s) return s;
  }
  // LeakSanitizer's check at exit traces the process's own threads; tracing
  // any other process stays refused by the file-system rules (see
  // confinement.h) where the kernel has them.
  if (!kLeakSanitizer) {
    if (base::Status s = refuse("ptrace", eperm, 0, nullptr); !s) return s;
  }
  for (unsigned long flag : kNamespaceFlags) {
    const scmp_arg_cmp has_flag = SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag);
    if (base::Status s = refuse("clone", eperm, 1, &has_flag); !s) return s;
  }
  // clone3 takes its flags in memory, which a filter cannot read. ENOSYS
  // makes glibc fall back to clone, whose flags are checked above.
  if (base::Status s = refuse("clone3", SCMP_ACT_ERRNO(ENOSYS), 0, nullptr); !s) return s;
  for (unsigned long request : kRefusedIoctls) {
    // The kernel reads the request as 32 bits; the upper half must not
    // hide it.
    const scmp_arg_cmp is_request = SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFUL, request);
    if (base::Status s = refuse("ioctl", eperm, 1, &is_request); !s) return s;
  }
  if (int rc = seccomp_load(ctx.get()); rc != 0) {
    return base::Fail(Failed("system call filter: load", rc));
  }
  return {};
}

}  // namespace sidecar
