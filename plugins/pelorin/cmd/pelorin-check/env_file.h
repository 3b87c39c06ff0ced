// An environment file: NAME=value lines, as a host or a systemd unit's
// EnvironmentFile hands a plugin its environment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/internal/base/error.h"

namespace pelorin_check {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The entries of `text` in their order. Blank lines and lines that start
// with "#" or ";" are skipped, and "export " before a name is allowed. A
// value is taken byte for byte as written after "=", but for one pair of
// double or single quotes around all of it, which is removed (no escapes
// are read). A name is letters, digits and "_", not starting with a digit.
// The error names the line: "line 3: not NAME=value".
[[nodiscard]] base::Result<EnvEntries> ParseEnvFile(std::string_view text);

}  // namespace pelorin_check
