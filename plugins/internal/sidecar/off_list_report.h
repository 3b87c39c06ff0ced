// What a developers' build does with a system call off the allow-list: the
// filter traps it (SIGSYS), and this handler writes one line naming the call
// to standard error and ends the process with SIGSYS, so that a test that
// starts the process fails with the call named.
#pragma once

#include "plugins/internal/base/error.h"

namespace sidecar {

// Installs the SIGSYS handler for the whole process. Call it before the
// filter that traps is loaded.
[[nodiscard]] base::Status InstallOffListReporter();

}  // namespace sidecar
