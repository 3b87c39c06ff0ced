// Configuration from an environment of any content. The input holds the
// twelve variables' values in their documented order, separated by NUL
// bytes (which no environment value can contain); variables past the last
// field, and the opt-in ones, are unset. The result is compared with an oracle written from the
// documented rules: which message wins, and every field of an accepted
// configuration.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "plugins/internal/base/text.h"
#include "plugins/pelorin/cmd/pelorin/config.h"

namespace {

// In the order of the input's fields: field i becomes the value of kNames[i].
constexpr std::string_view kNames[] = {
    "TESK_BASE_URL",      "TESK_API_TOKEN",   "WEBHOOK_URL",  "WEBHOOK_SECRET",
    "CAMERA_ID",          "SOURCE",           "LABELS",       "TESK_PLUGIN_STATE_DIR",
    "MINIMUM_CONFIDENCE", "INCLUDE_SNAPSHOT", "POLL_SECONDS", "LOOKBACK_SECONDS"};
constexpr std::size_t kCount = std::size(kNames);
// The opt-in variables stay unset here: their forms have tests of their own.
constexpr std::string_view kOptInNames[] = {"WEBHOOK_STANDARD_SECRET",
                                            "WEBHOOK_PREVIOUS_STANDARD_SECRET",
                                            "PELORIN_METRICS_FILE", "WEBHOOK_CLIENT_CERT"};
// Indexes into env, and so into kNames. A name moved in one list must move in the other, or the
// oracle reads another variable's value.
enum Var {
  kBaseURL,
  kToken,
  kWebhookURL,
  kSecret,
  kCamera,
  kSource,
  kLabels,
  kStateDir,
  kConfidence,
  kSnapshot,
  kPollSeconds,
  kLookbackSeconds
};

// The most whole seconds whose count of nanoseconds fits in int64: 9223372036.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits with an optional point (at least one digit in all),
// optional exponent with optional sign and at least one digit.
bool DecimalSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && Digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && Digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && Digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Optional single sign and digits, within int64.
std::optional<std::int64_t> Integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // Only one sign is removed, so "+-5" fails at the "-" in the digit loop.
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 value = 0;
  for (char c : s) {
    if (!Digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // Holding the value at 2^64 keeps __int128 from overflowing on long input. A held value stays
    // out of range, as further digits only bring it back to the cap.
    if (value > (static_cast<__int128>(1) << 64)) value = static_cast<__int128>(1) << 64;
  }
  // Negated before the range check, so that -9223372036854775808 is accepted although its
  // magnitude is above the int64 maximum.
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int64_t>::min() ||
      value > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// Takes these twelve spellings exactly; "yes" and "tRUE" give nullopt. The caller trims.
std::optional<bool> Boolean(std::string_view s) {
  for (std::string_view w : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == w) return true;
  }
  for (std::string_view w : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == w) return false;
  }
  return std::nullopt;
}

struct Expected {
  std::optional<std::string> error;
  pelorin::config cfg;
};

// The order of the checks decides which message wins: a malformed value returns at once, before
// required ones are looked at. POLL_SECONDS=0 with no TESK_BASE_URL therefore expects the
// POLL_SECONDS message. On an error cfg is only partly filled and must not be compared.
Expected Oracle(const std::vector<std::optional<std::string>>& env) {
  // An unset variable and an empty one read the same from here on.
  auto raw = [&env](Var v) { return env[v].value_or(""); };
  auto trimmed = [&](Var v) { return std::string(base::TrimSpace(raw(v))); };
  Expected e;
  pelorin::config& c = e.cfg;
  c.teskBaseURL = trimmed(kBaseURL);
  c.teskToken = trimmed(kToken);
  c.webhookURL = trimmed(kWebhookURL);
  // Unlike the other texts, not trimmed: blanks at either end are part of the value.
  c.webhookSecret = raw(kSecret);
  c.cameraID = trimmed(kCamera);
  c.source = trimmed(kSource);
  // Defaults, kept when the variable is unset, empty or blank.
  c.pollInterval = std::chrono::seconds(5);
  c.lookback = std::chrono::seconds(60);
  // Without the empty check the path would become "/cursor.json" and the missing directory would
  // go unreported below. Normalizing turns "/var//lib/" into "/var/lib/cursor.json".
  if (std::string dir = trimmed(kStateDir); !dir.empty()) {
    c.cursorPath = std::filesystem::path(dir + "/cursor.json").lexically_normal().string();
  }
  if (std::string s = trimmed(kConfidence); !s.empty()) {
    // glibc's strtod rounds correctly, which from_chars must match.
    double value = DecimalSyntax(s) ? std::strtod(s.c_str(), nullptr) : NAN;
    // Written as a negation so that NAN, which stands for bad syntax, fails it too; `value < 0 ||
    // value > 1` would let NAN through.
    if (!(value >= 0 && value <= 1)) {
      e.error = "MINIMUM_CONFIDENCE must be between 0 and 1";
      return e;
    }
    c.minimumConfidence = value;
  }
  if (std::string s = trimmed(kSnapshot); !s.empty()) {
    std::optional<bool> value = Boolean(s);
    if (!value) {
      e.error = "INCLUDE_SNAPSHOT must be true or false";
      return e;
    }
    c.includeSnapshot = *value;
  }
  if (std::string s = trimmed(kPollSeconds); !s.empty()) {
    std::optional<std::int64_t> value = Integer(s);
    // Zero is refused here but allowed for the lookback. 9223372037, one above kMaxSeconds, gets
    // the same message as a word would.
    if (!value || *value < 1 || *value > kMaxSeconds) {
      e.error = "POLL_SECONDS must be a positive integer";
      return e;
    }
    c.pollInterval = std::chrono::seconds(*value);
  }
  if (std::string s = trimmed(kLookbackSeconds); !s.empty()) {
    std::optional<std::int64_t> value = Integer(s);
    if (!value || *value < 0 || *value > kMaxSeconds) {
      e.error = "LOOKBACK_SECONDS must be a non-negative integer";
      return e;
    }
    c.lookback = std::chrono::seconds(*value);
  }
  // Reached only when the values above are well formed; the first missing one is named. Token,
  // secret, source and labels may be empty without an error.
  if (c.teskBaseURL.empty())
    e.error = "TESK_BASE_URL is required";
  else if (c.webhookURL.empty())
    e.error = "WEBHOOK_URL is required";
  else if (c.cameraID.empty())
    e.error = "CAMERA_ID is required";
  else if (c.cursorPath.empty())
    e.error = "TESK_PLUGIN_STATE_DIR is required";
  return e;
}

// The documented form of a label list, checked property by property.
void CheckLabels(const std::vector<std::string>& labels) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string& l = labels[i];
    FUZZ_CHECK(!l.empty(), "empty label");
    FUZZ_CHECK(l.find(',') == std::string::npos, "label holds a comma: " + fuzz::Show(l));
    FUZZ_CHECK(base::TrimSpace(l) == l, "label is not trimmed: " + fuzz::Show(l));
    // Lowering a label that is already lower case changes nothing, so any difference means the
    // parser left a capital.
    FUZZ_CHECK(base::ToLower(l) == l, "label is not lower case: " + fuzz::Show(l));
    // Looks only at earlier labels, which compares each pair once.
    for (std::size_t j = 0; j < i; ++j) {
      FUZZ_CHECK(labels[j] != l, "repeated label: " + fuzz::Show(l));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> fields = fuzz::SplitFields(data, size, kCount);
  std::vector<std::optional<std::string>> env(kCount);
  // A field that is present but empty sets its variable to ""; a field that is absent leaves it
  // unset. The index relies on SplitFields returning at most kCount fields.
  for (std::size_t i = 0; i < fields.size(); ++i) env[i] = std::string(fields[i]);

  base::Result<pelorin::config> got = pelorin::configFromEnv([&env](std::string_view name) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kNames[i] == name) return env[i];
    }
    // Known but unset. Any other name ends in the failure below, so a variable that configFromEnv
    // starts to read must be added to one of the two lists.
    for (std::string_view opt_in : kOptInNames) {
      if (opt_in == name) return std::optional<std::string>();
    }
    fuzz::Fail("lookup of an unknown variable: " + std::string(name));
  });
  Expected want = Oracle(env);

  if (want.error) {
    // Must come first: the checks after it read got.error(), which exists only on a refusal.
    FUZZ_CHECK(!got, "accepted, expected: " + *want.error);
    FUZZ_CHECK(got.error().message() == *want.error,
               "message " + got.error().message() + ", expected: " + *want.error);
    FUZZ_CHECK(got.error().cause() == nullptr, "a configuration error carries a cause");
    return 0;
  }
  FUZZ_CHECK(got.has_value(), "refused with: " + got.error().message());
  const pelorin::config& c = *got;
  const pelorin::config& w = want.cfg;
  FUZZ_CHECK(c.teskBaseURL == w.teskBaseURL && c.teskToken == w.teskToken &&
                 c.webhookURL == w.webhookURL && c.webhookSecret == w.webhookSecret &&
                 c.cameraID == w.cameraID && c.source == w.source,
             "texts differ");
  FUZZ_CHECK(c.cursorPath == w.cursorPath,
             "cursor path " + fuzz::Show(c.cursorPath) + ", expected " + fuzz::Show(w.cursorPath));
  // Compared exactly, without a tolerance, since both sides must round to the same double. NAN
  // cannot get here, as the oracle has refused it.
  FUZZ_CHECK(c.minimumConfidence == w.minimumConfidence,
             "confidence differs for " + fuzz::Show(env[kConfidence].value_or("")));
  FUZZ_CHECK(c.includeSnapshot == w.includeSnapshot, "snapshot flag differs");
  FUZZ_CHECK(c.pollInterval == w.pollInterval && c.lookback == w.lookback, "durations differ");
  FUZZ_CHECK(c.labels == pelorin::parseLabels(env[kLabels].value_or("")), "labels differ");
  // The list expected above comes from pelorin's own parseLabels, not from the oracle, so the
  // comparison can miss a mistake in that parser; these checks do not depend on it.
  CheckLabels(c.labels);
  return 0;
}
