// A refusal list of system calls (seccomp, through libseccomp): calls that a
// sidecar never makes, and that code planted in it would want, fail with
// EPERM from now on in every thread of the process. Everything else stays
// allowed: a library that tries something rare gets an error it can handle,
// never a killed process.
#pragma once

#include "plugins/internal/base/error.h"

namespace sidecar {

// True when the kernel can filter system calls.
bool SyscallFilterAvailable();

// Installs the list for every thread (no_new_privs is set on the way, as a
// filter requires). Filters stack: there is no way back.
[[nodiscard]] base::Status InstallSyscallRefusals();

}  // namespace sidecar
