#include "plugins/pelorin/cmd/pelorin/config.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <utility>

#include "plugins/internal/base/text.h"
#include "plugins/internal/sidecar/standard_webhooks.h"

namespace pelorin {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An optional single sign and one or more decimal digits, within int64.
std::optional<std::int64_t> ParseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number: its range holds the int64 minimum.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// A decimal floating-point number: optional sign, digits with an optional
// point and fraction (at least one digit), optional exponent. No infinities,
// not-a-numbers, hexadecimal forms or digit separators. A value too small to
// represent reads as zero; one too large does not read.
std::optional<double> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::string_view number = s;
  size_t i = 0;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  const size_t mantissa_end = i;
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (!IsDigit(s[i])) return std::nullopt;
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                   std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Decimal exponent of the leading significant digit: below zero means
    // the value underflowed to zero, otherwise it overflowed.
    std::string_view mantissa = number.substr(0, mantissa_end);
    std::int64_t position = static_cast<std::int64_t>(int_digits) - 1;
    for (char c : mantissa) {
      if (c == '.') continue;
      if (c != '0') break;
      --position;
    }
    if (exponent + position >= 0) return std::nullopt;
    value = 0;
  } else if (ec != std::errc() || ptr != number.data() + number.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The key of a Standard Webhooks secret `text` given in `variable`. Secrets
// are taken untrimmed, like WEBHOOK_SECRET: white space is no part of the
// base64 form, so a secret pasted with it is refused, not altered, and the
// message says why. The key's length is named, never a byte of it.
base::Result<std::string> StandardKey(const std::string& variable, std::string_view text) {
  if (base::TrimSpace(text).size() != text.size()) {
    return base::Fail(variable +
                      " must be whsec_ followed by base64, without white space around it");
  }
  std::optional<std::string> key = sidecar::DecodeStandardSecret(text);
  if (!key) return base::Fail(variable + " must be whsec_ followed by base64");
  if (key->size() < sidecar::kMinStandardKeyBytes || key->size() > sidecar::kMaxStandardKeyBytes) {
    return base::Fail(variable + " must hold a key of " +
                      std::to_string(sidecar::kMinStandardKeyBytes) + " to " +
                      std::to_string(sidecar::kMaxStandardKeyBytes) + " bytes, not " +
                      std::to_string(key->size()));
  }
  return std::move(*key);
}

// Largest number of seconds whose nanosecond count fits in int64.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view word : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == word) return false;
  }
  return std::nullopt;
}

std::vector<std::string> parseLabels(std::string_view raw) {
  std::vector<std::string> labels;
  for (;;) {
    size_t comma = raw.find(',');
    std::string label = base::ToLower(base::TrimSpace(raw.substr(0, comma)));
    if (!label.empty() && std::find(labels.begin(), labels.end(), label) == labels.end()) {
      labels.push_back(std::move(label));
    }
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return labels;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  if (elements.empty()) return rooted ? "/" : ".";
  std::string out;
  for (std::string_view element : elements) {
    if (rooted || !out.empty()) out += '/';
    out.append(element);
  }
  return out;
}

base::Result<config> configFromEnv() {
  return configFromEnv([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

base::Result<config> configFromEnv(const EnvLookup& lookup) {
  auto raw = [&](std::string_view name) { return lookup(name).value_or(""); };
  auto trimmed = [&](std::string_view name) { return std::string(base::TrimSpace(raw(name))); };

  config cfg;
  cfg.pollInterval = kDefaultPollInterval;
  cfg.lookback = kDefaultLookback;
  cfg.teskBaseURL = trimmed("TESK_BASE_URL");
  cfg.teskToken = trimmed("TESK_API_TOKEN");
  cfg.webhookURL = trimmed("WEBHOOK_URL");
  cfg.webhookSecret = raw("WEBHOOK_SECRET");
  cfg.cameraID = trimmed("CAMERA_ID");
  cfg.source = trimmed("SOURCE");
  cfg.labels = parseLabels(raw("LABELS"));

  if (std::string dir = trimmed("TESK_PLUGIN_STATE_DIR"); !dir.empty()) {
    cfg.cursorPath = CleanPath(dir + "/cursor.json");
  }

  if (std::string text = trimmed("MINIMUM_CONFIDENCE"); !text.empty()) {
    std::optional<double> value = ParseDecimal(text);
    // The comparison also refuses not-a-number, should one ever get through.
    if (!value || !(*value >= 0 && *value <= 1)) {
      return base::Fail("MINIMUM_CONFIDENCE must be between 0 and 1");
    }
    cfg.minimumConfidence = *value;
  }

  if (std::string text = trimmed("INCLUDE_SNAPSHOT"); !text.empty()) {
    std::optional<bool> value = ParseBool(text);
    if (!value) return base::Fail("INCLUDE_SNAPSHOT must be true or false");
    cfg.includeSnapshot = *value;
  }

  if (std::string text = trimmed("POLL_SECONDS"); !text.empty()) {
    std::optional<std::int64_t> value = ParseInteger(text);
    if (!value || *value <= 0 || *value > kMaxSeconds) {
      return base::Fail("POLL_SECONDS must be a positive integer");
    }
    cfg.pollInterval = std::chrono::seconds(*value);
  }

  if (std::string text = trimmed("LOOKBACK_SECONDS"); !text.empty()) {
    std::optional<std::int64_t> value = ParseInteger(text);
    if (!value || *value < 0 || *value > kMaxSeconds) {
      return base::Fail("LOOKBACK_SECONDS must be a non-negative integer");
    }
    cfg.lookback = std::chrono::seconds(*value);
  }

  if (std::string text = raw("WEBHOOK_STANDARD_SECRET"); !text.empty()) {
    base::Result<std::string> key = StandardKey("WEBHOOK_STANDARD_SECRET", text);
    if (!key) return base::Fail(std::move(key).error());
    cfg.standardWebhookKeys.push_back(std::move(*key));
  }
  if (std::string text = raw("WEBHOOK_PREVIOUS_STANDARD_SECRET"); !text.empty()) {
    base::Result<std::string> key = StandardKey("WEBHOOK_PREVIOUS_STANDARD_SECRET", text);
    if (!key) return base::Fail(std::move(key).error());
    if (cfg.standardWebhookKeys.empty()) {
      return base::Fail("WEBHOOK_PREVIOUS_STANDARD_SECRET needs WEBHOOK_STANDARD_SECRET");
    }
    cfg.standardWebhookKeys.push_back(std::move(*key));
  }

  if (std::string name = trimmed("PELORIN_METRICS_FILE"); !name.empty()) {
    // A relative name is taken in the state directory (checked below: the
    // directory is required anyway).
    std::string dir = trimmed("TESK_PLUGIN_STATE_DIR");
    if (dir.empty()) dir = ".";
    const std::string path = CleanPath(name.starts_with('/') ? name : dir + "/" + name);
    // Whether an existing directory is named is for the start to check
    // (CheckMetricsPath); these name one by their form alone.
    if (name.ends_with('/') || name.ends_with("/.") || name == "." || path == CleanPath(dir) ||
        path == "/" || path.ends_with("/..") || path == "..") {
      return base::Fail("PELORIN_METRICS_FILE must name a file, not a directory");
    }
    if (path == cfg.cursorPath) {
      return base::Fail("PELORIN_METRICS_FILE must name a file other than the cursor");
    }
    cfg.metricsPath = path;
  }

  cfg.webhookClientCertPath = trimmed("WEBHOOK_CLIENT_CERT");

  if (cfg.teskBaseURL.empty()) return base::Fail("TESK_BASE_URL is required");
  if (cfg.webhookURL.empty()) return base::Fail("WEBHOOK_URL is required");
  if (cfg.cameraID.empty()) return base::Fail("CAMERA_ID is required");
  if (cfg.cursorPath.empty()) return base::Fail("TESK_PLUGIN_STATE_DIR is required");
  return cfg;
}

}  // namespace pelorin
