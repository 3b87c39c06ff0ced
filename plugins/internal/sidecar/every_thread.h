// Restricts every thread of the process with one Landlock ruleset.
//
// A Landlock restriction binds the thread that makes it, and what that
// thread starts later; the other threads keep their rights, and since they
// share one address space, the process is only as confined as its least
// confined thread. Kernels before Landlock's thread synchronisation have no
// call that reaches all threads, so each thread is asked to restrict itself:
// a real-time signal, whose handler makes the one system call, goes to every
// thread listed in /proc/self/task until each has answered (the glibc way of
// applying setuid to every thread).
#pragma once

#include <chrono>

#include "plugins/internal/base/error.h"
#include "plugins/internal/sidecar/landlock.h"

namespace sidecar {

// The signal by which each thread is asked to restrict itself.
int RestrictSignal();

// Installs the handler of RestrictSignal() for the life of the process, at
// most once. Install it before the system call filter, which then refuses
// any change to it: code that replaced the handler could answer the request
// without restricting its thread.
[[nodiscard]] base::Status InstallRestrictHandler();

// Restricts every other thread, then the calling one (which must have
// no_new_privs set; the others set it on the way). Threads started by an
// already restricted thread are restricted from birth; the listing is read
// again until no thread is left out. Needs read access to /proc/self.
// A thread that keeps the signal blocked for 5 s is an error (the caller
// must not go on), except in ThreadSanitizer builds, whose runtime keeps
// such a thread. One call at a time; installs the handler when that has not
// been done.
[[nodiscard]] base::Status RestrictEveryThread(
    const LandlockRuleset& ruleset,
    std::chrono::milliseconds answer_within = std::chrono::seconds(30));

}  // namespace sidecar
