#include "plugins/pelorin/cmd/pelorin/service_confinement.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/internal/base/out_of_memory.h"
#include "plugins/internal/base/text.h"
#include "plugins/pelorin/cmd/pelorin/metrics_folder.h"

namespace pelorin {

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// cursorPath is clean: one separator before the file name, none at its end.
std::string StateDirectory(const config& cfg) { return DirectoryOf(cfg.cursorPath); }

namespace {

// The folders besides the state directory where files are written: a
// metrics file outside the state directory needs its own; main has made it
// by now.
std::vector<std::string> AlsoWritable(const config& cfg, const std::string& state_dir) {
  std::vector<std::string> also_writable;
  if (!cfg.metricsPath.empty()) {
    std::string dir = DirectoryOf(cfg.metricsPath);
    if (dir != state_dir) also_writable.push_back(std::move(dir));
  }
  return also_writable;
}

// An allocation that fails while the confinement is set up fails the setup.
// The client certificate's file was read before; its key stays out of
// reach after.
base::Status ApplyGuarded(sidecar::Confinement& confinement, const config& cfg) {
  return base::FailOnOutOfMemory([&] {
    const std::string state_dir = StateDirectory(cfg);
    const std::vector<std::string> also_writable = AlsoWritable(cfg, state_dir);
    for (const std::string& dir : also_writable) {
      if (base::Status s = CheckMetricsFolder(dir); !s) return s;
    }
    return confinement.Apply(state_dir, also_writable, {cfg.webhookClientCertPath});
  });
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
  if (const std::optional<base::Error>& by_file = confinement.etc_file_by_file()) {
    log.Warn("confine", *by_file);
  }
  return true;
}

}  // namespace pelorin
