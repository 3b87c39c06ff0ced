#include "plugins/internal/sidecar/syscall_filter.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/internal/sidecar/off_list_report.h"
#include "plugins/internal/sidecar/sanitizers.h"

#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41  // glibc 2.38 and later name their mappings with it
#endif

namespace sidecar {

static_assert(sizeof(BpfInstruction) == sizeof(sock_filter) &&
                  offsetof(BpfInstruction, jt) == offsetof(sock_filter, jt) &&
                  offsetof(BpfInstruction, k) == offsetof(sock_filter, k),
              "an exported program is read as the kernel lays it out");

namespace {

// The calls allowed with any arguments, one group a line: what needs them,
// then the calls. Found by tracing the service (strace -f) through the whole
// test suite, the fleet benchmark, lookups through DNS and /etc/hosts with
// both address families, and the sanitizer builds; widened by what glibc,
// libcurl and OpenSSL call on paths the traces did not take (other wakeups,
// the old names of calls, trimming and remapping memory under pressure).
// Names this libseccomp does not know for the machine are skipped.
struct Group {
  const char* needed_by;
  const char* calls;  // separated by spaces
};
constexpr Group kAllowed[] = {
    {"memory: malloc, its trims and large reallocs, thread stacks, handing pages back",
     "brk mmap munmap mprotect mremap madvise"},
    {"threads: their start (clone is checked below) and end, locks, per-thread state",
     "futex set_robust_list rseq set_tid_address gettid exit exit_group sched_yield "
     "restart_syscall"},
    {"clocks and sleeps where the vDSO does not answer: tickers, time limits, log times",
     "clock_gettime clock_getres gettimeofday time clock_nanosleep nanosleep"},
    {"its own signals: the stop (signalfd), SIGPIPE around writes, the thread restriction, abort",
     "rt_sigprocmask rt_sigreturn rt_sigtimedwait rt_sigpending sigaltstack "
     "signalfd4"},
    {"waiting and waking: curl's poll and wakeup pair, the stop's eventfd, other wakeup kinds",
     "poll ppoll select pselect6 epoll_create1 epoll_ctl epoll_wait epoll_pwait eventfd2 pipe2"},
    {"descriptors it holds: the log on stderr, sockets, wakeups; closing and duplicating",
     "read readv write writev pread64 pwrite64 close lseek dup dup2 dup3"},
    {"files by path (Landlock decides which; opening is checked below): the system's files, the "
     "trust store, the state",
     "fstat newfstatat stat lstat statx readlink readlinkat access faccessat "
     "faccessat2 getdents getdents64 getcwd"},
    {"saving the state: flush, replace, remove a temporary file (making the directory and "
     "files is checked below)",
     "fsync fdatasync rename renameat unlink unlinkat"},
    {"connections once a socket is made (socket is checked below): TCP, DNS over UDP and TCP",
     "connect getsockopt getsockname getpeername sendto recvfrom sendmsg recvmsg "
     "sendmmsg recvmmsg shutdown"},
    {"randomness: OpenSSL's seeding, temporary names", "getrandom"},
    {"facts about itself and the machine, read only: OpenSSL, glibc's sysconf and qsort, stacks",
     "getpid getppid getuid geteuid getgid getegid getresuid getresgid getgroups uname sysinfo "
     "getrlimit getrusage times getcpu getpriority sched_getaffinity sched_getparam "
     "sched_getscheduler"},
    {"narrowing the file rules after the first save (Landlock only takes rights away)",
     "landlock_create_ruleset landlock_add_rule landlock_restrict_self"},
};

// What the sanitizer runtimes call after start-up, in their builds only.
// LeakSanitizer's check at exit clones a tracer sharing the memory (see
// below) that stops the threads with ptrace and is waited for.
constexpr Group kLeakSanitizerCalls = {"LeakSanitizer's check at exit", "ptrace wait4"};

// Fail with EPERM in every build: the libraries try them and do without.
// glibc's getaddrinfo asks the kernel over netlink which address families
// the machine has, to sort the addresses it found, and takes both as present
// when it cannot; it tries nscd's socket, and name service modules their
// daemons' (systemd-resolved, sssd), falling back to files and DNS. A Unix
// socket made by socket() is what reaches path-named sockets outside (a
// system bus, a container runtime), which no file rule covers.
constexpr std::uint64_t kRefusedFamilies[] = {AF_NETLINK, AF_UNIX};

constexpr unsigned long kThreadFlags =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
// Flags a thread's clone may add: where its id and TLS go.
constexpr unsigned long kThreadOptionalFlags =
    CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID;
// LeakSanitizer's tracer: shares the memory, is not a thread, is not traced.
constexpr unsigned long kLeakSanitizerTracerFlags =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED;

// fcntl commands on descriptors it holds; not F_SETOWN/F_SETSIG (signals to
// other processes), leases, notifications or locks.
constexpr unsigned long kFcntlCommands[] = {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD,
                                            F_SETFD, F_GETFL,         F_SETFL};
// ioctl requests: bytes waiting (glibc's resolver), non-blocking and
// close-on-exec flags, and whether stderr is a terminal.
constexpr unsigned long kIoctlRequests[] = {FIONREAD, FIONBIO, FIOCLEX,
                                            FIONCLEX, TCGETS,  TIOCGWINSZ};
// prctl options: the thread restriction's no_new_privs, thread and mapping
// names. LeakSanitizer's tracer needs the process dumpable and itself
// allowed to trace.
constexpr unsigned long kPrctlOptions[] = {PR_SET_NO_NEW_PRIVS, PR_GET_NO_NEW_PRIVS, PR_SET_NAME,
                                           PR_GET_NAME, PR_SET_VMA};
constexpr unsigned long kLeakSanitizerPrctlOptions[] = {PR_GET_DUMPABLE, PR_SET_DUMPABLE,
                                                        PR_SET_PTRACER, PR_SET_PDEATHSIG};

// Calls that reach a process by its id, taken first: allowed on the process
// itself only (its id, or 0 where the call reads 0 as "the caller").
// setpriority, which takes it second, and sched_setscheduler, whose policy
// is checked too, are checked on their own below. sched_setattr is not
// allowed at all: its policy is in memory, where a filter cannot read it.
constexpr const char* kOnItselfFirstArgument[] = {"kill", "tgkill", "prlimit64",
                                                  "sched_setaffinity", "sched_setparam"};
// Of these, the ones where 0 means the caller.
constexpr std::string_view kZeroIsCaller[] = {"prlimit64", "sched_setaffinity", "sched_setparam"};
// Scheduling policies a thread may give itself: none of the real-time ones.
constexpr std::uint64_t kOrdinaryPolicies[] = {SCHED_OTHER, SCHED_BATCH, SCHED_IDLE};

// Socket options it sets: libcurl's (no delay, keep-alive and its timing),
// the resolver's (errors of UDP queries, one address family a socket). Not
// among them: marks, devices, transparent or free binding, priorities.
struct SocketOption {
  int level, name;
};
constexpr SocketOption kSocketOptions[] = {
    {SOL_SOCKET, SO_KEEPALIVE},   {IPPROTO_TCP, TCP_NODELAY},  {IPPROTO_TCP, TCP_KEEPIDLE},
    {IPPROTO_TCP, TCP_KEEPINTVL}, {IPPROTO_TCP, TCP_KEEPCNT},  {IPPROTO_IP, IP_RECVERR},
    {IPPROTO_IPV6, IPV6_RECVERR}, {IPPROTO_IPV6, IPV6_V6ONLY},
};

// Modes a file or folder it makes may not have: set-user-id and set-group-id.
constexpr std::uint64_t kSetIdBits = S_ISUID | S_ISGID;

// An int argument is compared on its low 32 bits, as the kernel reads it.
constexpr std::uint64_t kInt = 0xFFFFFFFFULL;

struct ContextFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextFree>;

base::Error Failed(std::string_view step, int rc) {
  return base::Error::Wrap(step, base::ErrnoError(rc < 0 ? -rc : rc));
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    if (end != 0) words.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return words;
}

class FilterBuilder {
 public:
  FilterBuilder(scmp_filter_ctx ctx, std::uint32_t default_action, std::string_view omitted)
      : ctx_(ctx), default_action_(default_action), omitted_(omitted) {}

  // `action` for `name` when every comparison holds (always, without any).
  base::Status Add(std::string_view name, std::uint32_t action,
                   std::vector<scmp_arg_cmp> args = {}) {
    // libseccomp refuses a rule that says what the default says already.
    if (action == default_action_ || name == omitted_) return {};
    const std::string call(name);
    const int nr = seccomp_syscall_resolve_name(call.c_str());
    if (nr == __NR_SCMP_ERROR) return {};
    const int rc = seccomp_rule_add_array(ctx_, action, nr, static_cast<unsigned>(args.size()),
                                          args.empty() ? nullptr : args.data());
    if (rc != 0) return base::Fail(Failed("system call filter: rule for " + call, rc));
    return {};
  }
  base::Status Allow(std::string_view name, std::vector<scmp_arg_cmp> args = {}) {
    return Add(name, SCMP_ACT_ALLOW, std::move(args));
  }
  base::Status AllowGroup(const Group& group) {
    for (std::string_view name : Words(group.calls)) {
      if (base::Status s = Allow(name); !s) return s;
    }
    return {};
  }

 private:
  scmp_filter_ctx ctx_;
  std::uint32_t default_action_;
  std::string_view omitted_;
};

// The calls whose arguments decide what they reach.
base::Status AddCheckedCalls(FilterBuilder& filter, int kept_handler, pid_t self_pid) {
  const auto self = static_cast<std::uint64_t>(self_pid);
  std::vector<std::pair<std::string_view, std::vector<scmp_arg_cmp>>> rules;

  // clone: threads only; never a process (fork, vfork, a namespace).
  rules.push_back({"clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, ~kThreadOptionalFlags, kThreadFlags)}});
  if (kLeakSanitizer) {
    rules.push_back({"clone", {SCMP_A0(SCMP_CMP_EQ, kLeakSanitizerTracerFlags)}});
  }

  // socket: TCP and UDP over IPv4 and IPv6 (curl, the resolver, curl's
  // check for IPv6); no raw, packet or other families.
  const std::uint64_t type_mask = kInt & ~static_cast<std::uint64_t>(SOCK_NONBLOCK | SOCK_CLOEXEC);
  struct Kind {
    std::uint64_t type, protocol;
  };
  constexpr Kind kKinds[] = {
      {SOCK_STREAM, 0}, {SOCK_STREAM, IPPROTO_TCP}, {SOCK_DGRAM, 0}, {SOCK_DGRAM, IPPROTO_UDP}};
  for (const std::uint64_t family : {AF_INET, AF_INET6}) {
    for (const Kind& kind : kKinds) {
      rules.push_back({"socket",
                       {SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, family),
                        SCMP_A1(SCMP_CMP_MASKED_EQ, type_mask, kind.type),
                        SCMP_A2(SCMP_CMP_MASKED_EQ, kInt, kind.protocol)}});
    }
  }
  // open and openat: never truncating, which Landlock refuses only from ABI 3
  // on (Linux 6.2): nothing here opens a file to empty it; and never making
  // a set-id file (the C library passes mode 0 when it makes nothing).
  // mkdir and mkdirat: no set-id folder either.
  rules.push_back(
      {"open",
       {SCMP_A1(SCMP_CMP_MASKED_EQ, O_TRUNC, 0), SCMP_A2(SCMP_CMP_MASKED_EQ, kSetIdBits, 0)}});
  rules.push_back(
      {"openat",
       {SCMP_A2(SCMP_CMP_MASKED_EQ, O_TRUNC, 0), SCMP_A3(SCMP_CMP_MASKED_EQ, kSetIdBits, 0)}});
  rules.push_back({"mkdir", {SCMP_A1(SCMP_CMP_MASKED_EQ, kSetIdBits, 0)}});
  rules.push_back({"mkdirat", {SCMP_A2(SCMP_CMP_MASKED_EQ, kSetIdBits, 0)}});
  // renameat2: no whiteout, which leaves a device node behind.
  rules.push_back({"renameat2", {SCMP_A4(SCMP_CMP_MASKED_EQ, RENAME_WHITEOUT, 0)}});
  for (const SocketOption& option : kSocketOptions) {
    rules.push_back({"setsockopt",
                     {SCMP_A1(SCMP_CMP_MASKED_EQ, kInt, static_cast<std::uint64_t>(option.level)),
                      SCMP_A2(SCMP_CMP_MASKED_EQ, kInt, static_cast<std::uint64_t>(option.name))}});
  }
  // rt_sigaction: any signal but the one that asks threads to restrict
  // themselves, whose handler may only be read.
  if (kept_handler != 0) {
    const auto sig = static_cast<std::uint64_t>(kept_handler);
    rules.push_back({"rt_sigaction", {SCMP_A0(SCMP_CMP_NE, sig)}});
    rules.push_back({"rt_sigaction", {SCMP_A0(SCMP_CMP_EQ, sig), SCMP_A1(SCMP_CMP_EQ, 0)}});
  } else {
    rules.push_back({"rt_sigaction", {}});
  }
  // socketpair: curl's wakeup pair, connected to each other only.
  rules.push_back({"socketpair",
                   {SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, AF_UNIX),
                    SCMP_A1(SCMP_CMP_MASKED_EQ, type_mask, SOCK_STREAM)}});

  for (const unsigned long command : kFcntlCommands) {
    rules.push_back({"fcntl", {SCMP_A1(SCMP_CMP_MASKED_EQ, kInt, command)}});
  }
  for (const unsigned long request : kIoctlRequests) {
    rules.push_back({"ioctl", {SCMP_A1(SCMP_CMP_MASKED_EQ, kInt, request)}});
  }
  for (const unsigned long option : kPrctlOptions) {
    rules.push_back({"prctl", {SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, option)}});
  }
  if (kLeakSanitizer) {
    for (const unsigned long option : kLeakSanitizerPrctlOptions) {
      rules.push_back({"prctl", {SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, option)}});
    }
  }

  for (const char* call : kOnItselfFirstArgument) {
    rules.push_back({call, {SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, self)}});
    for (std::string_view zero : kZeroIsCaller) {
      if (zero == call) rules.push_back({call, {SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, 0)}});
    }
  }
  for (const std::uint64_t who : {std::uint64_t{0}, self}) {
    rules.push_back({"setpriority",
                     {SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, PRIO_PROCESS),
                      SCMP_A1(SCMP_CMP_MASKED_EQ, kInt, who)}});
    for (const std::uint64_t policy : kOrdinaryPolicies) {
      rules.push_back(
          {"sched_setscheduler",
           {SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, who),
            SCMP_A1(SCMP_CMP_MASKED_EQ, kInt & ~std::uint64_t{SCHED_RESET_ON_FORK}, policy)}});
    }
  }

  for (auto& [name, args] : rules) {
    if (base::Status s = filter.Allow(name, std::move(args)); !s) return s;
  }

  const std::uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  for (const std::uint64_t family : kRefusedFamilies) {
    if (base::Status s = filter.Add("socket", eperm, {SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, family)});
        !s) {
      return s;
    }
  }
  // clone3 takes its flags in memory, which a filter cannot read. ENOSYS
  // makes glibc fall back to clone, whose flags are checked above.
  return filter.Add("clone3", SCMP_ACT_ERRNO(ENOSYS));
}

}  // namespace

OffListAction BuildOffListAction() {
#ifdef SIDECAR_TRAP_UNLISTED_CALLS
  return OffListAction::kTrap;
#else
  return OffListAction::kFail;
#endif
}

bool SyscallFilterAvailable() {
  // EINVAL: a kernel built without seccomp.
  return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

namespace {

std::uint32_t ScmpArch(FilterArch arch) {
  switch (arch) {
    case FilterArch::kX86_64:
      return SCMP_ARCH_X86_64;
    case FilterArch::kAarch64:
      return SCMP_ARCH_AARCH64;
    case FilterArch::kNative:
      break;
  }
  return SCMP_ARCH_NATIVE;
}

// The whole list in a filter context for `request.arch`, ready to load or
// export.
base::Result<Context> BuildAllowList(const AllowListRequest& request) {
  const std::uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  const std::uint32_t off_list_action =
      request.off_list == OffListAction::kTrap ? SCMP_ACT_TRAP : eperm;
  Context ctx(seccomp_init(off_list_action));
  if (!ctx) return base::Fail("system call filter: cannot make a filter");
  const std::uint32_t arch = ScmpArch(request.arch);
  if (arch != SCMP_ARCH_NATIVE && arch != seccomp_arch_native()) {
    // Rules name calls by the machine's own numbers, which libseccomp
    // translates through the calls' names for each architecture the filter
    // holds; the machine's own architecture is then taken out.
    if (int rc = seccomp_arch_add(ctx.get(), arch); rc != 0) {
      return base::Fail(Failed("system call filter: architecture", rc));
    }
    if (int rc = seccomp_arch_remove(ctx.get(), SCMP_ARCH_NATIVE); rc != 0) {
      return base::Fail(Failed("system call filter: architecture", rc));
    }
  }
  // Calls of another architecture's numbering (32-bit calls from a 64-bit
  // process) fail without ending the process. A binary tree keeps the hot
  // calls (poll, the socket reads) a few comparisons away.
  const std::pair<scmp_filter_attr, std::uint32_t> attributes[] = {
      {SCMP_FLTATR_CTL_NNP, 1}, {SCMP_FLTATR_ACT_BADARCH, eperm}, {SCMP_FLTATR_CTL_OPTIMIZE, 2}};
  for (const auto& [attr, value] : attributes) {
    if (int rc = seccomp_attr_set(ctx.get(), attr, value); rc != 0) {
      return base::Fail(Failed("system call filter: attribute " + std::to_string(attr), rc));
    }
  }
  FilterBuilder filter(ctx.get(), off_list_action, request.omitted_call);
  for (const Group& group : kAllowed) {
    if (base::Status s = filter.AllowGroup(group); !s) return base::Fail(std::move(s).error());
  }
  if (kLeakSanitizer) {
    if (base::Status s = filter.AllowGroup(kLeakSanitizerCalls); !s) {
      return base::Fail(std::move(s).error());
    }
  }
  if (base::Status s = AddCheckedCalls(filter, request.kept_handler, request.self); !s) {
    return base::Fail(std::move(s).error());
  }
  return ctx;
}

}  // namespace

base::Status InstallSyscallAllowList(OffListAction off_list, int kept_handler) {
  if (off_list == OffListAction::kTrap) {
    if (base::Status s = InstallOffListReporter(); !s) return s;
  }
  base::Result<Context> ctx =
      BuildAllowList({.off_list = off_list, .kept_handler = kept_handler, .self = getpid()});
  if (!ctx) return base::Fail(std::move(ctx).error());
  // Every thread, the ones already running included. Set only for loading:
  // libseccomp refuses the setting where the kernel has no seccomp call
  // (QEMU's user mode), which an export must not depend on.
  if (int rc = seccomp_attr_set(ctx->get(), SCMP_FLTATR_CTL_TSYNC, 1); rc != 0) {
    return base::Fail(Failed("system call filter: attribute thread sync", rc));
  }
  if (int rc = seccomp_load(ctx->get()); rc != 0) {
    return base::Fail(Failed("system call filter: load", rc));
  }
  return {};
}

base::Result<std::vector<BpfInstruction>> ExportSyscallAllowList(const AllowListRequest& request) {
  base::Result<Context> ctx = BuildAllowList(request);
  if (!ctx) return base::Fail(std::move(ctx).error());
  // libseccomp writes the program to a descriptor; a pipe would fill up
  // before it is read, a memory file does not.
  const int fd = memfd_create("seccomp-bpf", MFD_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Wrap("export the filter", base::ErrnoError(errno)));
  std::string bytes;
  int rc = seccomp_export_bpf(ctx->get(), fd);
  if (rc == 0 && lseek(fd, 0, SEEK_SET) == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      bytes.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (rc != 0) return base::Fail(Failed("system call filter: export", rc));
  if (bytes.size() % sizeof(BpfInstruction) != 0 || bytes.empty()) {
    return base::Fail("system call filter: export gave " + std::to_string(bytes.size()) + " bytes");
  }
  std::vector<BpfInstruction> program(bytes.size() / sizeof(BpfInstruction));
  std::memcpy(program.data(), bytes.data(), bytes.size());
  return program;
}

}  // namespace sidecar
