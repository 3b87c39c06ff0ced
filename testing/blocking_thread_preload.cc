// Test helper, loaded into a program with LD_PRELOAD as planted code might
// be: starts a thread before main that blocks every signal, so that no
// signal can reach it. PELORIN_TEST_BLOCK_SIGNALS says when the thread
// blocks them:
//
//   at-start        at once (the thread exists and blocks before main runs)
//   once-confined   once its own thread has been narrowed by the first
//                   Landlock layer (it can no longer open the root folder)
//
// Anything else, or unset: the library does nothing.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
  const int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES;
  close(fd);
  return false;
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
