// The operator's checks of a configuration, before the host starts the
// service with it: each one line, with what to do when it does not pass.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "plugins/pelorin/cmd/pelorin/config.h"

namespace pelorin_check {

enum class Verdict { kOk, kWarn, kFail };

struct Check {
  Verdict verdict;
  std::string name;    // "configuration", "variables", ...
  std::string result;  // what was found
  std::string fix;     // what to do; empty when it passes
};

// The configuration exactly as the service reads it from `lookup`, the
// names of the environment (`names`) that it does not read but that look
// like its own, the two URLs' form, the label filter as parsed, the state
// directory and the cursor a start would begin from, the host (one page
// request, nothing saved), and, where set, the confinement switch, the
// client certificate (against `nowSeconds`) and the metrics file's place.
// Checks that need the configuration are left out when it is refused.
std::vector<Check> CheckConfiguration(const pelorin::EnvLookup& lookup,
                                      std::span<const std::string> names, std::int64_t nowSeconds);

// "ok    name: result", "warn  name: result; fix", "FAIL  name: result; fix".
std::string FormatCheck(const Check& check);

}  // namespace pelorin_check
