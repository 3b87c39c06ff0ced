#include "plugins/internal/base/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

namespace base {
namespace {

// How long the waiter pauses before it looks again when poll fails.
constexpr std::chrono::milliseconds kPollRetry{50};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Result<std::unique_ptr<SignalStop>> SignalStop::Install(std::stop_source stop) {
  sigset_t set = StopSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return Fail(Error::Wrap("block signals", ErrnoError(err)));
  }
  // Both descriptors are non-blocking: when poll fails, the waiter reads
  // them in turn instead.
  int signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return Fail(Error::Wrap("signalfd", ErrnoError(errno)));
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    int err = errno;
    close(signal_fd);
    return Fail(Error::Wrap("eventfd", ErrnoError(err)));
  }
  return std::unique_ptr<SignalStop>(new SignalStop(std::move(stop), signal_fd, wake_fd));
}

SignalStop::SignalStop(std::stop_source stop, int signal_fd, int wake_fd)
    : stop_(std::move(stop)), signal_fd_(signal_fd), wake_fd_(wake_fd) {
  waiter_ = std::thread([this] { WaitLoop(); });
}

SignalStop::~SignalStop() {
  Release();
  close(signal_fd_);
  close(wake_fd_);
}

void SignalStop::WaitLoop() {
  // Keeps reading after the first signal so that later ones stay consumed
  // (without effect) until Release.
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // poll itself failed (ENOMEM): the waiter must not end, or a stop
      // signal would stay blocked for good. It looks at both descriptors a
      // little later, and at every round while poll keeps failing.
      std::this_thread::sleep_for(kPollRetry);
      fds[0].revents = POLLIN;
      fds[1].revents = POLLIN;
    }
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      if (read(wake_fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) return;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        stop_.request_stop();
      }
    }
  }
}

void SignalStop::Release() {
  if (released_) return;
  released_ = true;
  stop_.request_stop();
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  waiter_.join();
  // Drop signals that arrived before the release; they have had their effect.
  sigset_t set = StopSignals();
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace base
