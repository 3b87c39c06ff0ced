// The environment the host starts the service with, for tests, benchmarks
// and tools that start the built service.
#pragma once

#include <map>
#include <string>

namespace testing_support {

struct ServiceSetup {
  std::string host_url{};
  std::string token = "tok";
  std::string webhook_url{};
  std::string secret{};  // WEBHOOK_SECRET; left out when empty
  std::string camera = "cam-7";
  std::string state_dir{};
  std::string poll_seconds = "1";  // left out when empty
};

// The variables `setup` names; callers add or change the rest.
inline std::map<std::string, std::string> ServiceEnvironment(const ServiceSetup& setup) {
  std::map<std::string, std::string> env = {{"TESK_BASE_URL", setup.host_url},
                                            {"TESK_API_TOKEN", setup.token},
                                            {"WEBHOOK_URL", setup.webhook_url},
                                            {"CAMERA_ID", setup.camera},
                                            {"TESK_PLUGIN_STATE_DIR", setup.state_dir}};
  if (!setup.secret.empty()) env["WEBHOOK_SECRET"] = setup.secret;
  if (!setup.poll_seconds.empty()) env["POLL_SECONDS"] = setup.poll_seconds;
  return env;
}

// What the delivery scenarios (the property run, the fault sweep) add:
// people and cars above 0.5 with their snapshots, a lookback far enough back
// that a start without a cursor file (ended before its first save) never
// begins after an undelivered detection, and the trust store `ca_file`
// when not empty.
inline void AddDeliveryScenario(std::map<std::string, std::string>& env,
                                const std::string& ca_file) {
  env["LABELS"] = "person,car";
  env["MINIMUM_CONFIDENCE"] = "0.5";
  env["INCLUDE_SNAPSHOT"] = "true";
  env["LOOKBACK_SECONDS"] = "86400";
  if (!ca_file.empty()) env["SSL_CERT_FILE"] = ca_file;
}

}  // namespace testing_support
