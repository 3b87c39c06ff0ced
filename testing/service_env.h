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

}  // namespace testing_support
