// Makes a committed trace file from the logs of traced service runs:
//
//   syscall_trace strace LOG...   logs of strace -f -e raw=all
//   syscall_trace qemu LOG...     logs of qemu-<arch> -d strace
//
// prints the calls every log shows from the filter's installation on, one
// a line, without repeats (see syscall_trace.h). Built for the machine the
// service is built for, so that the names QEMU prints (O_CLOEXEC,
// SOCK_STREAM, ...) get that machine's values, and its call numbers its
// names.
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/file_text.h"
#include "testing/syscall_trace.h"

namespace {

// `#name` keeps the spelling as written, without expanding the macro, so the key is the text the
// log shows. The cast widens negative constants by sign: AT_FDCWD, -100, becomes
// 0xffffffffffffff9c, which is also what the log reader makes of the text `-100`.
#define SYMBOL(name) {#name, static_cast<std::uint64_t>(name)}

// The names QEMU's log prints for the arguments of the calls a filter
// checks, and for the flags around them. A name missing here makes its
// argument unknown (`?`), which the allow-list's test accepts only where the
// filter's decision does not depend on it.
testing_support::Symbols QemuSymbols() {
  // Names whose value is 0, such as O_RDONLY, F_OK, PROT_NONE or FUTEX_WAIT, are needed like the
  // others: an absent name makes its argument unknown, not zero. Two names may share a value
  // (PF_INET and AF_INET), as the map is keyed by name. Single flags are enough for combinations,
  // since the reader splits at `|` and joins the values: FUTEX_WAKE|FUTEX_PRIVATE_FLAG is 1 | 128
  // = 0x81.
  return {
      SYMBOL(AT_FDCWD),
      SYMBOL(AT_SYMLINK_NOFOLLOW),
      SYMBOL(AT_REMOVEDIR),
      SYMBOL(AT_EMPTY_PATH),
      SYMBOL(O_RDONLY),
      SYMBOL(O_WRONLY),
      SYMBOL(O_RDWR),
      SYMBOL(O_CREAT),
      SYMBOL(O_EXCL),
      SYMBOL(O_NOCTTY),
      SYMBOL(O_TRUNC),
      SYMBOL(O_APPEND),
      SYMBOL(O_NONBLOCK),
      SYMBOL(O_DSYNC),
      SYMBOL(O_SYNC),
      SYMBOL(O_DIRECTORY),
      SYMBOL(O_NOFOLLOW),
      SYMBOL(O_CLOEXEC),
      SYMBOL(O_DIRECT),
      SYMBOL(O_LARGEFILE),
      SYMBOL(O_NOATIME),
      SYMBOL(O_PATH),
      SYMBOL(O_TMPFILE),
      SYMBOL(R_OK),
      SYMBOL(W_OK),
      SYMBOL(X_OK),
      SYMBOL(F_OK),
      SYMBOL(F_DUPFD),
      SYMBOL(F_DUPFD_CLOEXEC),
      SYMBOL(F_GETFD),
      SYMBOL(F_SETFD),
      SYMBOL(F_GETFL),
      SYMBOL(F_SETFL),
      SYMBOL(F_GETLK),
      SYMBOL(F_SETLK),
      SYMBOL(F_SETLKW),
      SYMBOL(F_SETOWN),
      SYMBOL(F_GETOWN),
      SYMBOL(F_SETSIG),
      SYMBOL(F_GETSIG),
      SYMBOL(FD_CLOEXEC),
      SYMBOL(PF_UNIX),
      SYMBOL(PF_INET),
      SYMBOL(PF_INET6),
      SYMBOL(PF_NETLINK),
      SYMBOL(PF_PACKET),
      SYMBOL(AF_UNIX),
      SYMBOL(AF_INET),
      SYMBOL(AF_INET6),
      SYMBOL(AF_NETLINK),
      SYMBOL(AF_PACKET),
      SYMBOL(SOCK_STREAM),
      SYMBOL(SOCK_DGRAM),
      SYMBOL(SOCK_RAW),
      SYMBOL(SOCK_SEQPACKET),
      SYMBOL(SOCK_NONBLOCK),
      SYMBOL(SOCK_CLOEXEC),
      SYMBOL(IPPROTO_IP),
      SYMBOL(IPPROTO_TCP),
      SYMBOL(IPPROTO_UDP),
      SYMBOL(IPPROTO_IPV6),
      SYMBOL(IPPROTO_ICMP),
      SYMBOL(IPPROTO_RAW),
      SYMBOL(SOL_SOCKET),
      SYMBOL(SOL_TCP),
      SYMBOL(SOL_IP),
      SYMBOL(SOL_IPV6),
      SYMBOL(SO_KEEPALIVE),
      SYMBOL(SO_REUSEADDR),
      SYMBOL(SO_ERROR),
      SYMBOL(SO_TYPE),
      SYMBOL(SO_SNDBUF),
      SYMBOL(SO_RCVBUF),
      SYMBOL(SO_LINGER),
      SYMBOL(SO_PRIORITY),
      SYMBOL(SO_BROADCAST),
      SYMBOL(SO_RCVTIMEO),
      SYMBOL(SO_SNDTIMEO),
      SYMBOL(SO_PASSCRED),
      SYMBOL(SO_MARK),
      SYMBOL(SO_BINDTODEVICE),
      SYMBOL(SO_DOMAIN),
      SYMBOL(SO_PROTOCOL),
      SYMBOL(TCP_NODELAY),
      SYMBOL(TCP_KEEPIDLE),
      SYMBOL(TCP_KEEPINTVL),
      SYMBOL(TCP_KEEPCNT),
      SYMBOL(IP_RECVERR),
      SYMBOL(IPV6_RECVERR),
      SYMBOL(IPV6_V6ONLY),
      SYMBOL(SIGHUP),
      SYMBOL(SIGINT),
      SYMBOL(SIGQUIT),
      SYMBOL(SIGILL),
      SYMBOL(SIGTRAP),
      SYMBOL(SIGABRT),
      SYMBOL(SIGBUS),
      SYMBOL(SIGFPE),
      SYMBOL(SIGKILL),
      SYMBOL(SIGUSR1),
      SYMBOL(SIGSEGV),
      SYMBOL(SIGUSR2),
      SYMBOL(SIGPIPE),
      SYMBOL(SIGALRM),
      SYMBOL(SIGTERM),
      SYMBOL(SIGSTKFLT),
      SYMBOL(SIGCHLD),
      SYMBOL(SIGCONT),
      SYMBOL(SIGSTOP),
      SYMBOL(SIGTSTP),
      SYMBOL(SIGTTIN),
      SYMBOL(SIGTTOU),
      SYMBOL(SIGURG),
      SYMBOL(SIGXCPU),
      SYMBOL(SIGXFSZ),
      SYMBOL(SIGVTALRM),
      SYMBOL(SIGPROF),
      SYMBOL(SIGWINCH),
      SYMBOL(SIGIO),
      SYMBOL(SIGPWR),
      SYMBOL(SIGSYS),
      SYMBOL(SIG_BLOCK),
      SYMBOL(SIG_UNBLOCK),
      SYMBOL(SIG_SETMASK),
      SYMBOL(CLONE_VM),
      SYMBOL(CLONE_FS),
      SYMBOL(CLONE_FILES),
      SYMBOL(CLONE_SIGHAND),
      SYMBOL(CLONE_PIDFD),
      SYMBOL(CLONE_PTRACE),
      SYMBOL(CLONE_VFORK),
      SYMBOL(CLONE_PARENT),
      SYMBOL(CLONE_THREAD),
      SYMBOL(CLONE_NEWNS),
      SYMBOL(CLONE_SYSVSEM),
      SYMBOL(CLONE_SETTLS),
      SYMBOL(CLONE_PARENT_SETTID),
      SYMBOL(CLONE_CHILD_CLEARTID),
      SYMBOL(CLONE_DETACHED),
      SYMBOL(CLONE_UNTRACED),
      SYMBOL(CLONE_CHILD_SETTID),
      SYMBOL(CLONE_NEWCGROUP),
      SYMBOL(CLONE_NEWUTS),
      SYMBOL(CLONE_NEWIPC),
      SYMBOL(CLONE_NEWUSER),
      SYMBOL(CLONE_NEWPID),
      SYMBOL(CLONE_NEWNET),
      SYMBOL(CLONE_IO),
      SYMBOL(FUTEX_WAIT),
      SYMBOL(FUTEX_WAKE),
      SYMBOL(FUTEX_REQUEUE),
      SYMBOL(FUTEX_CMP_REQUEUE),
      SYMBOL(FUTEX_WAKE_OP),
      SYMBOL(FUTEX_LOCK_PI),
      SYMBOL(FUTEX_UNLOCK_PI),
      SYMBOL(FUTEX_WAIT_BITSET),
      SYMBOL(FUTEX_WAKE_BITSET),
      SYMBOL(FUTEX_PRIVATE_FLAG),
      SYMBOL(FUTEX_CLOCK_REALTIME),
      SYMBOL(PROT_NONE),
      SYMBOL(PROT_READ),
      SYMBOL(PROT_WRITE),
      SYMBOL(PROT_EXEC),
      SYMBOL(MAP_SHARED),
      SYMBOL(MAP_PRIVATE),
      SYMBOL(MAP_FIXED),
      SYMBOL(MAP_ANONYMOUS),
      SYMBOL(MAP_GROWSDOWN),
      SYMBOL(MAP_DENYWRITE),
      SYMBOL(MAP_EXECUTABLE),
      SYMBOL(MAP_LOCKED),
      SYMBOL(MAP_NORESERVE),
      SYMBOL(MAP_POPULATE),
      SYMBOL(MAP_NONBLOCK),
      SYMBOL(MAP_STACK),
      SYMBOL(MAP_FIXED_NOREPLACE),
      SYMBOL(MADV_NORMAL),
      SYMBOL(MADV_RANDOM),
      SYMBOL(MADV_SEQUENTIAL),
      SYMBOL(MADV_WILLNEED),
      SYMBOL(MADV_DONTNEED),
      SYMBOL(MADV_FREE),
      SYMBOL(MADV_HUGEPAGE),
      SYMBOL(MADV_NOHUGEPAGE),
      SYMBOL(MADV_DONTDUMP),
      SYMBOL(EFD_CLOEXEC),
      SYMBOL(EFD_NONBLOCK),
      SYMBOL(EFD_SEMAPHORE),
      SYMBOL(PR_SET_SECCOMP),
      SYMBOL(PR_GET_SECCOMP),
      SYMBOL(PR_SET_NO_NEW_PRIVS),
      SYMBOL(PR_GET_NO_NEW_PRIVS),
      SYMBOL(PR_SET_NAME),
      SYMBOL(PR_GET_NAME),
      SYMBOL(PR_CAPBSET_READ),
      SYMBOL(PR_CAPBSET_DROP),
      SYMBOL(PR_CAP_AMBIENT),
      SYMBOL(PR_GET_DUMPABLE),
      SYMBOL(PR_SET_DUMPABLE),
      SYMBOL(PR_SET_PDEATHSIG),
      SYMBOL(MSG_NOSIGNAL),
      SYMBOL(MSG_DONTWAIT),
      SYMBOL(MSG_PEEK),
      SYMBOL(MSG_TRUNC),
      SYMBOL(MSG_WAITALL),
      SYMBOL(MSG_MORE),
      SYMBOL(MSG_ERRQUEUE),
      SYMBOL(MSG_CMSG_CLOEXEC),
  };
}

// The machine's call names by number, for the calls QEMU shows only so.
std::map<long, std::string> NamesByNumber() {
  std::map<long, std::string> names;
  // libseccomp returns null for a number that has no call on this architecture, so gaps are left
  // out of the map. Numbers from 1024 on are not asked for, and ReadQemuLog fails on a log that
  // shows such a call only by number.
  for (int nr = 0; nr < 1024; ++nr) {
    if (char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr)) {
      // The map makes its own std::string from `name`, so this has to come before the free.
      names.emplace(nr, name);
      // The string was allocated by libseccomp, which leaves freeing it to the caller.
      std::free(name);
    }
  }
  return names;
}

}  // namespace

// Runs in three stages: choose the reader and its tables by the first argument, read the logs one
// after another into a single list, then format that list once. The trace alone goes to standard
// output, so it can be redirected into a file; the usage text and the summary go to standard
// error.
int main(int argc, char** argv) {
  // The count is tested first, so argv[1] and at least one log name exist when the comparisons
  // run. `syscall_trace qemu` alone has argc 2 and ends here with status 2.
  if (argc < 3 || (std::strcmp(argv[1], "strace") != 0 && std::strcmp(argv[1], "qemu") != 0)) {
    std::fprintf(stderr, "usage: syscall_trace strace|qemu LOG...\n");
    return 2;
  }
  const bool qemu = std::strcmp(argv[1], "qemu") == 0;
  // Only the QEMU reader takes these tables, so they stay empty for strace, whose raw logs hold
  // numbers. They are built once and shared by all the logs.
  const testing_support::Symbols symbols = qemu ? QemuSymbols() : testing_support::Symbols{};
  const std::map<long, std::string> names = qemu ? NamesByNumber() : std::map<long, std::string>{};
  std::vector<testing_support::TracedCall> all;
  int skipped = 0;
  for (int i = 2; i < argc; ++i) {
    // Each log is read on its own: the first pid in it stands for the process, so the texts of two
    // runs must not be joined before parsing.
    const std::string log = testing_support::ReadFileText(argv[i]);
    base::Result<std::vector<testing_support::TracedCall>> calls =
        qemu ? testing_support::ReadQemuLog(log, symbols, names)
             : testing_support::ReadStraceLog(log);
    if (!calls) {
      // A run that ended before its confinement (a refused configuration,
      // confinement turned off) has nothing for the filter.
      ++skipped;
      continue;
    }
    // Runs can be merged because the process's own id and addresses are already `self` and `ptr`,
    // so the same call from two runs with different pids compares equal. Repeats are still in the
    // list here.
    all.insert(all.end(), calls->begin(), calls->end());
  }
  // argc counts the program's name and the mode too: with `qemu a b c` it is 5, so 3 logs are
  // reported, skipped ones included.
  std::fprintf(stderr, "syscall_trace: %d logs, %d without a filter's installation\n", argc - 2,
               skipped);
  // Repeats are removed here, across all the logs together, and the sort makes the output
  // independent of the order in which the logs were given. `all` is moved from and not used again.
  const std::string text = testing_support::FormatTrace(std::move(all));
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
