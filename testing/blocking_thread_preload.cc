// Test helper, loaded into a program with LD_PRELOAD as planted code might
// be: starts a thread before main that blocks every signal, so that no
// signal can reach it. PELORIN_TEST_BLOCK_SIGNALS says when the thread
// blocks them:
//
//   at-start        at once (the thread exists and blocks before main runs)
//   once-confined   once the process shows a seccomp filter in
//                   /proc/self/status (after its first Landlock layer)
//
// Anything else, or unset: the library does nothing.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool g_once_confined = false;

void BlockEverySignal() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

bool Confined() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return std::strstr(buf, "\nSeccomp:\t2") != nullptr;
}

void* Run(void*) {
  if (g_once_confined) {
    const timespec tick{0, 1000000};
    while (!Confined()) nanosleep(&tick, nullptr);
    BlockEverySignal();
  }
  for (;;) {
    const timespec long_sleep{3600, 0};
    nanosleep(&long_sleep, nullptr);
  }
  return nullptr;
}

__attribute__((constructor)) void StartBlockingThread() {
  const char* when = std::getenv("PELORIN_TEST_BLOCK_SIGNALS");
  if (when == nullptr) return;
  const bool at_start = std::strcmp(when, "at-start") == 0;
  if (!at_start && std::strcmp(when, "once-confined") != 0) return;
  g_once_confined = !at_start;
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  if (at_start) BlockEverySignal();  // the new thread inherits the mask
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &Run, nullptr) == 0) {
    pthread_detach(thread);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
