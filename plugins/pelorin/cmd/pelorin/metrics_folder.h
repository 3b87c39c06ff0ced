// The folder of a metrics file that lies outside the state directory: the
// confinement lets the service make, write, replace and remove files
// anywhere beneath it, so it must hold nothing else those rights would
// reach.
#pragma once

#include <string>

#include "plugins/internal/base/error.h"

namespace pelorin {

// Refuses, with a message that says why, a folder beneath which write
// rights would reach more than metrics files: the root or a system folder
// (programs, configuration, boot files, schedules, root's home), a folder
// that holds folders, or one that holds files other than metrics files
// (names with ".prom") and temporary ones (names that start with a dot).
// A folder that is not there is accepted: no rights are given there.
[[nodiscard]] base::Status CheckMetricsFolder(const std::string& dir);

}  // namespace pelorin
