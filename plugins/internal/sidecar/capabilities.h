// Capabilities: a process started as root (or given capabilities by its
// service manager) holds powers that the kernel checks beside the file
// permissions: reading any file, binding to devices, marking packets,
// real-time scheduling. A sidecar needs none of them once it runs.
#pragma once

#include "plugins/internal/base/error.h"

namespace sidecar {

// True when the process may bypass file permissions (it runs as root, or
// holds CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH): then only hiding a file
// keeps it from being read.
bool ReadsPastFilePermissions();

// True when the process holds CAP_SYS_ADMIN, which making a mount namespace
// and mounting in it need.
bool MayMount();

// Drops every capability for good: the bounding set (where CAP_SETPCAP is
// held, which dropping from it needs), the ambient and inheritable sets,
// then the permitted and effective ones. Call once every step that needs a
// capability is done; the calling thread's sets are changed, so call it
// while the process has one thread.
[[nodiscard]] base::Status DropCapabilities();

}  // namespace sidecar
