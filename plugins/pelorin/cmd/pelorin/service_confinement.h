// The service confines itself once start-up has read its configuration,
// unless the operator turns that off with PELORIN_NO_CONFINEMENT.
#pragma once

#include "plugins/internal/base/log.h"
#include "plugins/internal/sidecar/confinement.h"
#include "plugins/pelorin/cmd/pelorin/config.h"

namespace pelorin {

inline constexpr const char* kNoConfinementVariable = "PELORIN_NO_CONFINEMENT";

// Confines the process with the state directory of `cfg` (and the folder
// of its metrics file, when that lies elsewhere) as its writable place, unless
// PELORIN_NO_CONFINEMENT is true (1, t, true, ...). Call before any other thread starts. Writes one
// WARN "confine" record when the variable holds neither true nor false (the process is then
// confined), or when the kernel refuses Landlock's calls outright (the other parts hold). Returns
// false, after one ERROR "confine" record, when a part the kernel offers could not be set up on
// every thread: the service must not go on.
[[nodiscard]] bool ConfineService(const config& cfg, sidecar::Confinement& confinement,
                                  base::Logger& log);

// The directory that holds the cursor file.
std::string StateDirectory(const config& cfg);

// All but the last element of a clean path; "." when it has none.
std::string DirectoryOf(const std::string& path);

}  // namespace pelorin
