#include "plugins/internal/sidecar/every_thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "plugins/internal/sidecar/sanitizers.h"

namespace sidecar {
namespace {

constexpr std::size_t kMaxAnswers = 1024;

// How long a signalled thread may keep the signal blocked before it counts
// as one that never takes it: far longer than a thread takes to be born.
constexpr std::chrono::seconds kBlockedFor{5};

// What one thread's handler reports. `tid` is stored last: a slot whose tid
// is still 0 is being filled.
struct Answer {
  std::atomic<pid_t> tid{0};
  std::atomic<int> err{0};
};

std::atomic<int> g_ruleset_fd{-1};  // -1: a late signal does nothing
std::atomic<std::size_t> g_answer_count{0};
Answer g_answers[kMaxAnswers];

// Runs in the signalled thread; only async-signal-safe calls.
void OnRestrictSignal(int) {
  const int saved_errno = errno;
  const int fd = g_ruleset_fd.load();
  if (fd >= 0) {
    // Restricting needs no_new_privs in the calling thread; a process that
    // restricts itself wants it in every thread anyway.
    const int err = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                            syscall(SYS_landlock_restrict_self, fd, 0) == 0
                        ? 0
                        : errno;
    const std::size_t i = g_answer_count.fetch_add(1);
    if (i < kMaxAnswers) {
      g_answers[i].err.store(err);
      g_answers[i].tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    }
  }
  errno = saved_errno;
}

base::Error Failed(std::string_view step, int err) {
  return base::Error::Wrap(step, base::ErrnoError(err));
}

base::Result<std::set<pid_t>> ListThreads() {
  // Closed on every way out, an exception's included.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/task"), &closedir);
  if (dir == nullptr) return base::Fail(Failed("list threads", errno));
  std::set<pid_t> tids;
  while (const dirent* entry = readdir(dir.get())) {
    pid_t tid = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    if (std::from_chars(entry->d_name, end, tid).ptr == end && tid > 0) tids.insert(tid);
  }
  return tids;
}

// True when thread `tid` blocks `sig` (the SigBlk mask of its status).
bool BlocksSignal(pid_t tid, int sig) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  const std::string_view status(buf, static_cast<std::size_t>(n));
  const std::size_t at = status.find("\nSigBlk:\t");
  if (at == std::string_view::npos) return false;
  const char* first = status.data() + at + 9;
  std::uint64_t mask = 0;
  std::from_chars(first, status.data() + status.size(), mask, 16);
  return (mask >> (sig - 1)) & 1;
}

}  // namespace

// Nothing else in the process uses real-time signals.
int RestrictSignal() { return SIGRTMIN; }

base::Status InstallRestrictHandler() {
  static std::once_flag installed;
  static int install_err = 0;
  std::call_once(installed, [] {
    struct sigaction action{};
    action.sa_handler = &OnRestrictSignal;
    // Interrupted system calls go on where the kernel can restart them.
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    if (sigaction(RestrictSignal(), &action, nullptr) != 0) install_err = errno;
  });
  if (install_err != 0) return base::Fail(Failed("restrict threads: signal handler", install_err));
  return {};
}

base::Status RestrictEveryThread(const LandlockRuleset& ruleset,
                                 std::chrono::milliseconds answer_within) {
  const int sig = RestrictSignal();
  if (base::Status s = InstallRestrictHandler(); !s) return s;

  for (Answer& a : g_answers) a.tid.store(0);
  g_answer_count.store(0);
  g_ruleset_fd.store(ruleset.fd());
  struct Done {
    ~Done() { g_ruleset_fd.store(-1); }
  } done;

  const pid_t pid = getpid();
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  const auto deadline = std::chrono::steady_clock::now() + answer_within;
  std::map<pid_t, std::chrono::steady_clock::time_point> signalled;  // and when
  std::set<pid_t> answered, left_alone;
  for (;;) {
    // Answers first, then the listing: a thread that a restricted thread
    // started before its answer is then in the listing, and one started
    // after is restricted from birth.
    const std::size_t count = std::min(g_answer_count.load(), kMaxAnswers);
    for (std::size_t i = 0; i < count; ++i) {
      const pid_t tid = g_answers[i].tid.load();
      if (tid == 0) continue;
      if (const int err = g_answers[i].err.load(); err != 0) {
        return base::Fail(Failed("restrict thread " + std::to_string(tid), err));
      }
      answered.insert(tid);
    }
    base::Result<std::set<pid_t>> listed = ListThreads();
    if (!listed)
      return base::Fail(base::Error::Wrap("restrict threads", std::move(listed).error()));
    const auto now = std::chrono::steady_clock::now();
    bool waiting = false;
    for (const pid_t tid : *listed) {
      if (tid == self || answered.contains(tid) || left_alone.contains(tid)) continue;
      const auto sent = signalled.find(tid);
      if (sent == signalled.end()) {
        // ThreadSanitizer's own thread keeps every signal blocked for good;
        // none of the program's threads does.
        if (kThreadSanitizer && BlocksSignal(tid, sig)) {
          left_alone.insert(tid);
          continue;
        }
        // Sent even to a thread that blocks it: a thread being born blocks
        // every signal for a moment, and answers once it unblocks them.
        if (syscall(SYS_tgkill, pid, tid, sig) != 0) {
          if (errno == ESRCH) continue;  // it has just ended
          return base::Fail(
              Failed("restrict threads: signal thread " + std::to_string(tid), errno));
        }
        signalled.emplace(tid, now);
      } else if (now - sent->second > kBlockedFor && BlocksSignal(tid, sig)) {
        return base::Fail("restrict threads: thread " + std::to_string(tid) + " blocks the signal");
      }
      waiting = true;
    }
    if (!waiting) break;
    if (now > deadline) {
      return base::Fail("restrict threads: a thread did not answer within " +
                        std::to_string(answer_within.count()) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ruleset.RestrictSelf();
}

}  // namespace sidecar
