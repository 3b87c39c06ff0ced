// The service's configuration, read once from the process environment.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/internal/base/error.h"

namespace pelorin {

inline constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kDefaultLookback = std::chrono::seconds(60);

// A plain value record, filled once and read only afterwards. A
// value-initialised record is all zero; configFromEnv fills in the defaults.
struct config {
  std::string teskBaseURL;
  std::string teskToken;  // empty: host requests carry no authorization
  std::string webhookURL;
  std::string webhookSecret;  // every byte is key; empty: unsigned requests
  std::string cameraID;
  std::string source;               // empty: the whole feed of the camera
  std::vector<std::string> labels;  // normal form of parseLabels; empty: every label
  double minimumConfidence = 0;     // 0 to 1
  bool includeSnapshot = false;
  std::chrono::nanoseconds pollInterval{0};
  std::chrono::nanoseconds lookback{0};
  std::string cursorPath;  // <state dir>/cursor.json, cleaned
  // Opt-in extras, each off when its variable is unset.
  // Standard Webhooks keys, decoded: the current one, then the previous one.
  std::vector<std::string> standardWebhookKeys;
  std::string metricsPath;  // the metrics file, cleaned; relative names are in the state dir
  std::string webhookClientCertPath;  // PEM file with a client certificate and its key

  friend bool operator==(const config&, const config&) = default;
};

// Looks up one environment variable. Unset and set-to-empty are the same.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The configuration from the process environment, or an error whose message
// names the first bad or missing variable (no cause, no value quoted).
// Malformed values are reported before missing ones.
[[nodiscard]] base::Result<config> configFromEnv();
[[nodiscard]] base::Result<config> configFromEnv(const EnvLookup& lookup);

// True for 1 t T true TRUE True, false for 0 f F false FALSE False;
// nothing for any other text.
std::optional<bool> ParseBool(std::string_view s);

// The label list of LABELS: split at commas, each piece trimmed and
// lower-cased, empty pieces and repeats dropped, in first-seen order.
std::vector<std::string> parseLabels(std::string_view raw);

// `path` cleaned lexically: repeated separators collapse, "." elements drop
// out, ".." removes the element before it (and is dropped at the root), no
// trailing separator. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

}  // namespace pelorin
