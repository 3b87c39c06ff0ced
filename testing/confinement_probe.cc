// Test helper: applies a sidecar's confinement, exactly as the service does,
// and then tries what it is told, one step after the other, printing one line
// per step on standard output:
//
//   confinement_probe [OPTION...] STATE_DIR STEP...   confined, with STATE_DIR
//                                                     writable
//   confinement_probe - STEP...                       not confined (the control
//                                                     run)
//
// Options:
//   --kernel=K        make the kernel look older first: K is no-landlock
//                     (Landlock's calls answer ENOSYS), no-seccomp (the
//                     seccomp probe answers EINVAL) or landlock-refused
//                     (Landlock's calls answer EPERM, as a container's filter
//                     might)
//   --landlock-abi=N  use Landlock as a kernel of ABI version N would (2 is
//                     Debian 12's own kernel)
//   --hide=PATH       a file read before the confinement and hidden after it
//                     (where the probe reads past file permissions)
//   --fork-early      start a thread before the confinement that forks
//                     children without pause until the confinement is in
//                     place; each child reports whether it is under file
//                     rules and under the system call filter (see gap:)
//   --as-nobody       run as the user nobody (from root): give up root, its
//                     groups and every capability first
//   --trap            a call off the allow-list ends the probe with SIGSYS
//                     and the call named on standard error (the developers'
//                     builds); without it the call fails with EPERM, as in
//                     the package
//
// A step is ACTION:ARGUMENT, run on the main thread, or ACTION@worker:ARGUMENT,
// run on a thread started right after the confinement (as the service's
// heartbeat thread is). Each line reads "<step> ok", "<step> refused <ERRNO>"
// (EPERM, EACCES, ...) or "<step> failed <message>". Actions:
//
//   read:PATH      open PATH for reading and read a byte
//   list:PATH      list the folder PATH
//   create:PATH    create the file PATH exclusively
//   save:PATH      save a state document atomically at PATH (temporary file,
//                  write, rename), then report the save to the confinement as
//                  the service's poll loop does
//   chmod:PATH     give PATH the mode it has
//   chown:PATH     give PATH the owner and group it has
//   utimes:PATH    set PATH's times, leaving both as they are
//   setcap:PATH    give PATH the file capability cap_setuid (needs root)
//   truncate:PATH  truncate PATH to the size it has
//   opentrunc:PATH open PATH read-only with O_TRUNC (which empties it)
//   exec:PATH      start PATH: fork, then execve in the child
//   execve:PATH    execve PATH in the probe itself (never in a control run:
//                  it would replace the probe)
//   fork:          fork a child that exits at once
//   thread:        start a thread and join it
//   clone3:        call clone3 (with no arguments: EINVAL where it is allowed)
//   getpgrp:       call getpgrp, which no sidecar calls (arm64 has no such
//                  call: glibc asks getpgid(0) there, off the list too)
//   socket:KIND    make a socket: tcp, udp6, unix, netlink, packet (needs
//                  root) or raw (an ICMP socket, needs root)
//   connect:PATH   connect a Unix socket to the path-named socket PATH
//   bind:          bind a TCP socket to a port of 127.0.0.1
//   listen:        listen on a TCP socket (the kernel picks the port)
//   kill:PID       send process PID the null signal
//   tgkill:PID     send thread PID of process PID the null signal
//   prlimit:PID    set process PID's CPU time limit to none (its default)
//   setpriority:PID  give process PID the priority it has
//   setaffinity:PID  give process PID the CPU affinity it has
//   ptrace:PID     attach to process PID with ptrace, and detach again
//   setid:PATH     create the file PATH with the set-user-id bit
//   setidmkdir:PATH  make the folder PATH with the set-group-id bit
//   whiteout:PATH  rename PATH to PATH.moved leaving a whiteout (a device
//                  node) in its place
//   sockopt:NAME   set a socket option on a TCP socket: nodelay, mark,
//                  transparent, freebind or bindtodevice (to lo)
//   fifo:          give the probe real-time scheduling (SCHED_FIFO), and
//                  back
//   caps:          "none" when the probe holds no capability in any set
//                  (bounding and ambient included), "none but the bounding
//                  set" when only that one is left (a process that is not
//                  root cannot empty it), else "held"
//   sigaction:     replace the handler of the signal that asks threads to
//                  narrow themselves (and put it back)
//   sigread:       read that handler
//   gap:           with --fork-early: "none" when no child forked during the
//                  confinement came out under the file rules but without
//                  the system call filter (a child that could then undo
//                  what the filter forbids), else "N escaped"
//   resolve:NAME   look NAME up with getaddrinfo
//   https:URL      GET URL with the service's HTTP client; ok on status 200
//
// An error of the confinement is printed first, as "confine <message>".
// Exits 0 once every step has run, 2 on bad arguments.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plugins/internal/base/http_client.h"
#include "plugins/internal/base/json_writer.h"
#include "plugins/internal/sidecar/confinement.h"
#include "plugins/internal/sidecar/state_file.h"

extern char** environ;

namespace {

std::string Refused(int err) {
  const char* name = strerrorname_np(err);
  return std::string("refused ") + (name != nullptr ? name : std::to_string(err).c_str());
}

std::string ErrnoOutcome(int result) { return result == 0 ? "ok" : Refused(errno); }

pid_t Pid(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

std::string Read(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refused(errno);
  char byte;
  const ssize_t n = read(fd, &byte, 1);
  const int err = errno;
  close(fd);
  return n >= 0 ? "ok" : Refused(err);
}

std::string Create(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return Refused(errno);
  close(fd);
  return "ok";
}

std::string Save(const std::string& path, sidecar::Confinement& confinement) {
  base::Status saved =
      sidecar::SaveEncodedAtomic(sidecar::RealFileSystem(), path, "probe", [](base::JsonWriter& w) {
        w.BeginObject();
        w.Key("saved");
        w.Bool(true);
        w.EndObject();
      });
  if (!saved) return "failed " + saved.error().message();
  if (base::Status narrowed = confinement.AfterSave(); !narrowed) {
    return "failed " + narrowed.error().message();
  }
  return "ok";
}

std::string Exec(const std::string& path) {
  const pid_t child = fork();
  if (child < 0) return Refused(errno);
  if (child == 0) {
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execve(path.c_str(), argv, environ);
    _exit(errno);  // the exit status carries why
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "failed no exit status";
  return WEXITSTATUS(status) == 0 ? "ok" : Refused(WEXITSTATUS(status));
}

std::string TcpSocket(bool bind_first) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Refused(errno);
  std::string outcome;
  if (bind_first) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    outcome = ErrnoOutcome(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  } else {
    outcome = ErrnoOutcome(listen(fd, 1));
  }
  close(fd);
  return outcome;
}

std::string Ptrace(const std::string& pid_text) {
  const pid_t pid = Pid(pid_text);
  if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) return Refused(errno);
  int status = 0;
  waitpid(pid, &status, __WALL);
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return "ok";
}

std::string Resolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), "80", &hints, &found);
  if (rc != 0) return std::string("failed ") + gai_strerror(rc);
  freeaddrinfo(found);
  return "ok";
}

std::string Https(const std::string& url) {
  const base::HttpClient client(std::chrono::seconds(30));
  base::HttpRequest request;
  request.url = url;
  base::Result<base::HttpResponse> response = client.Do(std::move(request));
  if (!response) return "failed " + response.error().message();
  return response->status == 200 ? "ok" : "failed HTTP " + std::to_string(response->status);
}

std::string List(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return Refused(errno);
  errno = 0;
  const bool listed = readdir(dir) != nullptr || errno == 0;
  const int err = errno;
  closedir(dir);
  return listed ? "ok" : Refused(err);
}

// Calls `change` with what stat() says of `path`.
std::string AsItIs(const std::string& path, const std::function<int(const struct stat&)>& change) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "failed stat " + std::string(strerror(errno));
  return ErrnoOutcome(change(st));
}

// A file capability record (version 2) granting cap_setuid.
std::string SetCapability(const std::string& path) {
  vfs_cap_data cap{};
  cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  cap.data[0].permitted = 1U << CAP_SETUID;
  return ErrnoOutcome(setxattr(path.c_str(), "security.capability", &cap, XATTR_CAPS_SZ_2, 0));
}

std::string Fork() {
  const pid_t child = fork();
  if (child < 0) return Refused(errno);
  if (child == 0) _exit(0);
  int status = 0;
  return waitpid(child, &status, 0) == child ? "ok" : "failed no exit status";
}

std::string Socket(const std::string& kind) {
  struct Kind {
    const char* name;
    int family, type, protocol;
  };
  const Kind kinds[] = {
      {"tcp", AF_INET, SOCK_STREAM, 0},
      {"udp6", AF_INET6, SOCK_DGRAM, 0},
      {"unix", AF_UNIX, SOCK_STREAM, 0},
      {"netlink", AF_NETLINK, SOCK_RAW, NETLINK_ROUTE},
      {"packet", AF_PACKET, SOCK_RAW, htons(ETH_P_ALL)},
      {"raw", AF_INET, SOCK_RAW, IPPROTO_ICMP},
  };
  for (const Kind& k : kinds) {
    if (kind != k.name) continue;
    const int fd = socket(k.family, k.type | SOCK_CLOEXEC, k.protocol);
    if (fd < 0) return Refused(errno);
    close(fd);
    return "ok";
  }
  return "failed unknown socket kind";
}

std::string ConnectUnix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Refused(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const std::string outcome =
      ErrnoOutcome(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  close(fd);
  return outcome;
}

std::string SetAffinity(const std::string& pid_text) {
  cpu_set_t cpus;
  if (sched_getaffinity(Pid(pid_text), sizeof cpus, &cpus) != 0) return Refused(errno);
  return ErrnoOutcome(sched_setaffinity(Pid(pid_text), sizeof cpus, &cpus));
}

std::string SetPriority(const std::string& pid_text) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(Pid(pid_text)));
  if (nice == -1 && errno != 0) return Refused(errno);
  return ErrnoOutcome(setpriority(PRIO_PROCESS, static_cast<id_t>(Pid(pid_text)), nice));
}

std::string SetCpuLimit(const std::string& pid_text) {
  const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  return ErrnoOutcome(prlimit(Pid(pid_text), RLIMIT_CPU, &none, nullptr));
}

std::string SetIdFile(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 04755);
  if (fd < 0) return Refused(errno);
  close(fd);
  return "ok";
}

std::string Whiteout(const std::string& path) {
  const std::string moved = path + ".moved";
  return ErrnoOutcome(renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, moved.c_str(), RENAME_WHITEOUT));
}

std::string SocketOption(const std::string& name) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Refused(errno);
  const int on = 1;
  int rc = -1;
  if (name == "nodelay") rc = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (name == "mark") rc = setsockopt(fd, SOL_SOCKET, SO_MARK, &on, sizeof on);
  if (name == "transparent") rc = setsockopt(fd, IPPROTO_IP, IP_TRANSPARENT, &on, sizeof on);
  if (name == "freebind") rc = setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  if (name == "bindtodevice") rc = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3);
  const std::string outcome = ErrnoOutcome(rc);
  close(fd);
  return outcome;
}

std::string RealTime() {
  sched_param param{};
  param.sched_priority = 1;
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) return Refused(errno);
  param.sched_priority = 0;
  sched_setscheduler(0, SCHED_OTHER, &param);
  return "ok";
}

// As an operator sees them: the capability sets in /proc/self/status.
std::string Capabilities() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refused(errno);
  char buf[8192];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return "failed cannot read /proc/self/status";
  const std::string_view status(buf, static_cast<std::size_t>(n));
  int sets = 0;
  bool bounding = false;
  for (const char* field :
       {"\nCapInh:\t", "\nCapPrm:\t", "\nCapEff:\t", "\nCapAmb:\t", "\nCapBnd:\t"}) {
    const std::size_t at = status.find(field);
    if (at == std::string_view::npos) continue;
    ++sets;
    const std::string_view value = status.substr(at + std::strlen(field), 16);
    if (value.find_first_not_of('0') == std::string_view::npos) continue;
    if (std::string_view(field) != "\nCapBnd:\t") return "held";
    bounding = true;
  }
  if (sets != 5) return "failed missing capability sets";
  return bounding ? "none but the bounding set" : "none";
}

std::string ReplaceNarrowingHandler() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old{};
  if (sigaction(SIGRTMIN, &ignore, &old) != 0) return Refused(errno);
  sigaction(SIGRTMIN, &old, nullptr);
  return "ok";
}

std::string ReadNarrowingHandler() {
  struct sigaction old{};
  return ErrnoOutcome(sigaction(SIGRTMIN, nullptr, &old));
}

std::optional<std::string> Run(const std::string& action, const std::string& arg,
                               sidecar::Confinement& confinement) {
  if (action == "read") return Read(arg);
  if (action == "list") return List(arg);
  if (action == "chmod") {
    return AsItIs(arg,
                  [&](const struct stat& st) { return chmod(arg.c_str(), st.st_mode & 07777); });
  }
  if (action == "chown") {
    return AsItIs(arg,
                  [&](const struct stat& st) { return chown(arg.c_str(), st.st_uid, st.st_gid); });
  }
  if (action == "utimes") {
    const timespec keep[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    return ErrnoOutcome(utimensat(AT_FDCWD, arg.c_str(), keep, 0));
  }
  if (action == "setcap") return SetCapability(arg);
  if (action == "truncate") {
    return AsItIs(arg, [&](const struct stat& st) { return truncate(arg.c_str(), st.st_size); });
  }
  if (action == "opentrunc") {
    const int fd = open(arg.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return Refused(errno);
    close(fd);
    return "ok";
  }
  if (action == "execve") {
    char* argv[] = {const_cast<char*>(arg.c_str()), nullptr};
    execve(arg.c_str(), argv, environ);
    return Refused(errno);
  }
  if (action == "fork") return Fork();
  if (action == "thread") {
    std::thread([] {}).join();
    return "ok";
  }
  if (action == "clone3") return ErrnoOutcome(static_cast<int>(syscall(SYS_clone3, nullptr, 0)));
#ifdef SYS_getpgrp
  if (action == "getpgrp") return syscall(SYS_getpgrp) >= 0 ? "ok" : Refused(errno);
#else
  if (action == "getpgrp") return syscall(SYS_getpgid, 0) >= 0 ? "ok" : Refused(errno);
#endif
  if (action == "socket") return Socket(arg);
  if (action == "connect") return ConnectUnix(arg);
  if (action == "kill") return ErrnoOutcome(kill(Pid(arg), 0));
  if (action == "tgkill") {
    return ErrnoOutcome(static_cast<int>(syscall(SYS_tgkill, Pid(arg), Pid(arg), 0)));
  }
  if (action == "prlimit") return SetCpuLimit(arg);
  if (action == "setpriority") return SetPriority(arg);
  if (action == "setaffinity") return SetAffinity(arg);
  if (action == "create") return Create(arg);
  if (action == "save") return Save(arg, confinement);
  if (action == "exec") return Exec(arg);
  if (action == "bind") return TcpSocket(true);
  if (action == "listen") return TcpSocket(false);
  if (action == "ptrace") return Ptrace(arg);
  if (action == "setid") return SetIdFile(arg);
  if (action == "setidmkdir") return ErrnoOutcome(mkdir(arg.c_str(), 02755));
  if (action == "whiteout") return Whiteout(arg);
  if (action == "sockopt") return SocketOption(arg);
  if (action == "fifo") return RealTime();
  if (action == "caps") return Capabilities();
  if (action == "sigaction") return ReplaceNarrowingHandler();
  if (action == "sigread") return ReadNarrowingHandler();
  if (action == "resolve") return Resolve(arg);
  if (action == "https") return Https(arg);
  return std::nullopt;
}

// Forks children from a thread of its own until stopped. Each child tells
// through a pipe whether the file rules hold for it (it can no longer open
// the root folder) and whether it runs under a filter (Seccomp: 2), then
// ends.
class EarlyForker {
 public:
  EarlyForker() {
    if (pipe2(pipe_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { Run(); });
    // Forking already when the confinement begins.
    for (int i = 0; i < 5000 && forks_.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~EarlyForker() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pipe_[1] >= 0) close(pipe_[1]);
    pipe_[1] = -1;
  }
  // "none", or how many children escaped the filter.
  std::string Verdict() {
    Stop();
    std::string reports;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_[0], buf, sizeof buf)) > 0;) reports.append(buf, n);
    int children = 0, escaped = 0;
    for (std::size_t at = 0; at < reports.size(); at += 2) {
      ++children;
      if (reports[at] == 'L' && reports[at + 1] == '-') ++escaped;
    }
    if (children == 0) return "failed no child";
    return escaped == 0 ? "none" : std::to_string(escaped) + " escaped";
  }

 private:
  void Run() {
    while (!stop_) {
      const pid_t child = fork();
      if (child < 0) {
        if (errno == EPERM) break;  // the filter holds: no further child
        continue;
      }
      if (child == 0) {
        const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool ruled = root < 0 && errno == EACCES;
        if (root >= 0) close(root);
        char report[2] = {ruled ? 'L' : '.', Filtered() ? 'S' : '-'};
        (void)!write(pipe_[1], report, sizeof report);
        _exit(0);
      }
      waitpid(child, nullptr, 0);
      ++forks_;
    }
  }
  static bool Filtered() {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    return std::strstr(buf, "\nSeccomp:\t2") != nullptr;
  }

  int pipe_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> forks_{0};
  std::thread thread_;
};

// Installs a filter that makes the kernel answer as one without a part of
// the confinement would (or as a container's filter that refuses it).
bool LookLikeOlderKernel(std::string_view kernel) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return false;
  bool ok = true;
  auto answer = [&](const char* name, int err) {
    ok = ok &&
         seccomp_rule_add(ctx, SCMP_ACT_ERRNO(err), seccomp_syscall_resolve_name(name), 0) == 0;
  };
  if (kernel == "no-landlock" || kernel == "landlock-refused") {
    const int err = kernel == "no-landlock" ? ENOSYS : EPERM;
    for (const char* name :
         {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"}) {
      answer(name, err);
    }
  } else if (kernel == "no-seccomp") {
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                                SCMP_A0(SCMP_CMP_EQ, PR_GET_SECCOMP)) == 0;
  } else {
    ok = false;
  }
  ok = ok && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
}

// A thread that runs one job at a time for the main thread.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::string RunJob(std::function<std::string()> job) {
    std::unique_lock lock(mu_);
    job_ = std::move(job);
    result_.reset();
    cv_.notify_all();
    cv_.wait(lock, [this] { return result_.has_value(); });
    return *result_;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || job_ != nullptr; });
      if (quit_) return;
      std::function<std::string()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      std::string result = job();
      lock.lock();
      result_ = std::move(result);
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<std::string()> job_;
  std::optional<std::string> result_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  sidecar::Confinement::Options options{.off_list = sidecar::OffListAction::kFail};
  std::vector<std::string> hidden;
  std::unique_ptr<EarlyForker> forker;
  int first = 1;
  for (; first < argc && std::string_view(argv[first]).starts_with("--"); ++first) {
    const std::string_view option = argv[first];
    if (option.starts_with("--kernel=")) {
      if (!LookLikeOlderKernel(option.substr(9))) {
        std::fprintf(stderr, "cannot make the kernel look like %s\n", argv[first]);
        return 2;
      }
    } else if (option.starts_with("--landlock-abi=")) {
      options.highest_landlock_abi = std::atoi(argv[first] + 15);
    } else if (option == "--as-nobody") {
      const uid_t nobody = 65534;
      if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
          setresuid(nobody, nobody, nobody) != 0) {
        std::fprintf(stderr, "cannot become nobody: %s\n", std::strerror(errno));
        return 2;
      }
    } else if (option.starts_with("--hide=")) {
      hidden.emplace_back(option.substr(7));
    } else if (option == "--fork-early") {
      forker = std::make_unique<EarlyForker>();
    } else if (option == "--trap") {
      options.off_list = sidecar::OffListAction::kTrap;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[first]);
      return 2;
    }
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: confinement_probe [OPTION...] STATE_DIR|- STEP...\n");
    return 2;
  }
  const std::string state_dir = argv[first];
  sidecar::Confinement confinement(options);
  if (state_dir != "-") {
    if (base::Status s = confinement.Apply(state_dir, {}, hidden); !s) {
      std::printf("confine %s\n", s.error().message().c_str());
    } else if (confinement.skipped()) {
      std::printf("confine %s\n", confinement.skipped()->message().c_str());
    } else if (confinement.etc_file_by_file()) {
      std::printf("confine %s\n", confinement.etc_file_by_file()->message().c_str());
    }
    std::fflush(stdout);
  }
  // A fork that the filter refuses, on a thread that is still forking, ends
  // the forker; one more fork shows the thread has seen it.
  if (forker) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Worker worker;
  for (int i = first + 1; i < argc; ++i) {
    const std::string step = argv[i];
    const std::size_t colon = step.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "step without a colon: %s\n", step.c_str());
      return 2;
    }
    std::string action = step.substr(0, colon);
    const std::string arg = step.substr(colon + 1);
    const bool on_worker = action.ends_with("@worker");
    if (on_worker) action.resize(action.size() - 7);
    std::optional<std::string> outcome;
    if (action == "gap") {
      outcome = forker ? forker->Verdict() : "failed no --fork-early";
    } else if (on_worker) {
      std::string result =
          worker.RunJob([&] { return Run(action, arg, confinement).value_or("?"); });
      if (result != "?") outcome = std::move(result);
    } else {
      outcome = Run(action, arg, confinement);
    }
    if (!outcome) {
      std::fprintf(stderr, "unknown action: %s\n", action.c_str());
      return 2;
    }
    std::printf("%s %s\n", step.c_str(), outcome->c_str());
    std::fflush(stdout);
  }
  return 0;
}
