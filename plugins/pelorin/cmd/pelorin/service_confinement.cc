#include "plugins/pelorin/cmd/pelorin/service_confinement.h"

#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/internal/base/text.h"

namespace pelorin {

std::string StateDirectory(const config& cfg) {
  // cursorPath is clean: one separator before the file name, none at its end.
  const std::string& path = cfg.cursorPath;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// An allocation that fails while the confinement is set up fails the setup.
base::Status ApplyGuarded(sidecar::Confinement& confinement, const config& cfg) {
  try {
    return confinement.Apply(StateDirectory(cfg));
  } catch (const std::bad_alloc&) {
    return base::Fail("out of memory");
  }
}

}  // namespace

bool ConfineService(const config& cfg, sidecar::Confinement& confinement, base::Logger& log) {
  const char* raw = std::getenv(kNoConfinementVariable);
  const std::string_view value = base::TrimSpace(raw != nullptr ? raw : "");
  const std::optional<bool> off = value.empty() ? std::optional<bool>(false) : ParseBool(value);
  if (off.value_or(false)) return true;
  if (!off) {
    // A typo must not open the hatch: the process stays confined, and says why.
    log.Warn("confine",
             base::Error(std::string(kNoConfinementVariable) + " must be true or false"));
  }
  if (base::Status s = ApplyGuarded(confinement, cfg); !s) {
    log.Fail("confine", s.error());
    return false;
  }
  if (const std::optional<base::Error>& skipped = confinement.skipped()) {
    log.Warn("confine", *skipped);
  }
  return true;
}

}  // namespace pelorin
