// Command-line options of pelorin-sim and their validation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugins/internal/base/error.h"

namespace pelorin_sim {

struct Options {
  std::vector<std::string> cameras{"cam-1"};
  double rate = 1.0;  // detections per second and camera
  std::vector<std::string> labels{"person", "car", "bicycle", "dog"};
  std::vector<std::string> sources{"edge", "server"};
  std::string token;  // one token for every camera
  // Camera id to a token of its own; every camera has one when any has.
  std::map<std::string, std::string> camera_tokens;
  std::string secret;          // byte for byte; empty: signatures are not checked
  int host_port = 0;           // 0: chosen by the system
  int webhook_port = 0;        // 0: chosen by the system
  std::string save_snapshots;  // empty: snapshots are not saved
  double fail_rate = 0;        // share of deliveries answered with 503
  std::optional<std::uint64_t> seed;
  bool verbose = false;
  bool help = false;
};

// Reads the arguments that follow the program name. Options take their value
// as "--name value" or "--name=value". The error is one line that names the
// offending option.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

// The --help text.
std::string Usage();

}  // namespace pelorin_sim
