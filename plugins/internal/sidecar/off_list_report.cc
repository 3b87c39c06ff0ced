#include "plugins/internal/sidecar/off_list_report.h"

#include <seccomp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace sidecar {
namespace {

// The names of the machine's system calls by number, looked up before the
// filter is loaded: the handler may run with any lock held (a trap inside
// malloc, say), so it neither allocates nor calls libseccomp.
constexpr int kNumbers = 512;
struct Names {
  std::array<char, 8192> text{};             // the names, each ended by '\0'
  std::array<std::uint16_t, kNumbers> at{};  // 1 + the offset of a name in text; 0: none
};
Names* g_names = nullptr;  // made once and kept: the handler may run until exit

void Append(char*& out, const char* end, std::string_view text) {
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(end - out));
  std::memcpy(out, text.data(), n);
  out += n;
}

// Runs in the thread that made the call; only async-signal-safe calls.
void OnOffListCall(int sig, siginfo_t* info, void*) {
  const int nr = info->si_syscall;
  char line[160];
  char* out = line;
  const char* end = line + sizeof line;
  Append(out, end, "system call ");
  if (g_names != nullptr && nr >= 0 && nr < kNumbers && g_names->at[nr] != 0) {
    Append(out, end, g_names->text.data() + g_names->at[nr] - 1);
    Append(out, end, " ");
  }
  char number[16];
  const auto printed = std::to_chars(number, number + sizeof number, nr);
  Append(out, end, "(");
  Append(out, end, std::string_view(number, printed.ptr));
  Append(out, end, ") is not on the allow-list\n");
  (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(out - line));
  // The signal's default action ends the process, as if no handler were
  // installed; it is blocked here until the handler returns.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  std::_Exit(128 + sig);  // not reached
}

Names* LookUpNames() {
  auto* names = new Names;
  std::size_t used = 0;
  for (int nr = 0; nr < kNumbers; ++nr) {
    char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
    if (name == nullptr) continue;
    const std::size_t size = std::strlen(name) + 1;
    if (used + size <= names->text.size()) {
      std::memcpy(names->text.data() + used, name, size);
      names->at[nr] = static_cast<std::uint16_t>(used + 1);
      used += size;
    }
    std::free(name);
  }
  return names;
}

}  // namespace

base::Status InstallOffListReporter() {
  static std::once_flag installed;
  static int install_err = 0;
  std::call_once(installed, [] {
    g_names = LookUpNames();
    struct sigaction action{};
    action.sa_sigaction = &OnOffListCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0) install_err = errno;
  });
  if (install_err != 0) {
    return base::Fail(
        base::Error::Wrap("system call filter: SIGSYS handler", base::ErrnoError(install_err)));
  }
  return {};
}

}  // namespace sidecar
