// pelorin-check: checks a configuration of the service before the host
// starts it with it. Reads the same environment as the service, or with
// --env-file a file of NAME=value lines as the host would pass them;
// prints one line per check; exits 0 when all pass (warnings included), 1
// when one fails, 2 for a bad option or an unreadable file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/internal/sidecar/file_system.h"
#include "plugins/pelorin/cmd/pelorin-check/checks.h"
#include "plugins/pelorin/cmd/pelorin-check/env_file.h"
#include "plugins/pelorin/cmd/pelorin/config_warnings.h"

namespace {

constexpr const char* kUsage =
    "usage: pelorin-check [--env-file FILE]\n"
    "\n"
    "Checks the service's configuration as the service would read it: from this\n"
    "environment, or with --env-file from FILE alone (NAME=value lines, as a host\n"
    "or a systemd unit passes them). One line per check; exit status 0 when all\n"
    "pass, 1 when one fails. See man 1 pelorin-check.\n";

int Usage(const std::string& complaint) {
  std::fprintf(stderr, "pelorin-check: %s (see pelorin-check --help)\n", complaint.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> env_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--env-file") {
      if (i + 1 == argc) return Usage("--env-file needs a file");
      env_file = argv[++i];
    } else if (arg.starts_with("--env-file=")) {
      env_file = std::string(arg.substr(11));
    } else {
      return Usage("unknown option " + std::string(arg));
    }
  }

  // The file is the whole environment the host would give, later lines
  // winning: it replaces this process's, so that what the libraries read
  // themselves (the trust store's and the proxies' variables) comes from it
  // too.
  if (env_file) {
    std::string text;
    if (int err = sidecar::RealFileSystem().ReadFile(*env_file, &text); err != 0) {
      return Usage("cannot read " + *env_file + ": " + base::ErrnoError(err).message());
    }
    base::Result<pelorin_check::EnvEntries> entries = pelorin_check::ParseEnvFile(text);
    if (!entries) return Usage(*env_file + ": " + entries.error().message());
    clearenv();
    for (const auto& [name, value] : *entries) setenv(name.c_str(), value.c_str(), 1);
  }
  const std::vector<std::string> names = pelorin::EnvironmentNames();
  const pelorin::EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  bool passed = true;
  for (const pelorin_check::Check& check : pelorin_check::CheckConfiguration(lookup, names, now)) {
    std::printf("%s\n", pelorin_check::FormatCheck(check).c_str());
    passed = passed && check.verdict != pelorin_check::Verdict::kFail;
  }
  std::fflush(stdout);
  return passed ? 0 : 1;
}
