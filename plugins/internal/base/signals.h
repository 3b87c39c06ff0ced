// Turns the first SIGINT or SIGTERM into a stop request.
//
// Construct it on the main thread before any other thread starts: it blocks
// both signals in the calling thread (threads started later inherit the mask)
// and waits for them on a thread of its own. Until Release() further signals
// have no effect; afterwards they take their default action again.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "plugins/internal/base/error.h"

namespace base {

class SignalStop {
 public:
  // Fires `stop` on the first SIGINT or SIGTERM.
  static Result<std::unique_ptr<SignalStop>> Install(std::stop_source stop);
  ~SignalStop();  // releases if not yet released
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // Fires the stop if it has not fired, stops waiting for signals and
  // restores their default action, so a further one ends the process at once.
  void Release();

 private:
  SignalStop(std::stop_source stop, int signal_fd, int wake_fd);
  void WaitLoop();

  std::stop_source stop_;
  int signal_fd_;
  int wake_fd_;
  std::thread waiter_;
  bool released_ = false;
};

}  // namespace base
