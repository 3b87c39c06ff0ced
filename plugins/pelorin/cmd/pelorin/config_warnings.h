// Signs of a mistake in a configuration that configFromEnv accepts: a name
// of the service's own families that it does not read (a typo leaves an
// extra off, or a filter open, without a word), and a label that looks like
// several. Each sign is one WARN record at start; the service goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/internal/base/error.h"
#include "plugins/pelorin/cmd/pelorin/config.h"

namespace pelorin {

// Every environment variable the service reads, in the order of the
// operator's configuration table.
inline constexpr std::string_view kVariablesRead[] = {
    "TESK_BASE_URL",
    "TESK_API_TOKEN",
    "WEBHOOK_URL",
    "WEBHOOK_SECRET",
    "CAMERA_ID",
    "SOURCE",
    "LABELS",
    "TESK_PLUGIN_STATE_DIR",
    "MINIMUM_CONFIDENCE",
    "INCLUDE_SNAPSHOT",
    "POLL_SECONDS",
    "LOOKBACK_SECONDS",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "PELORIN_NO_CONFINEMENT",
    "WEBHOOK_STANDARD_SECRET",
    "WEBHOOK_PREVIOUS_STANDARD_SECRET",
    "PELORIN_METRICS_FILE",
    "WEBHOOK_CLIENT_CERT",
};

// The read name nearest to `name` by edit distance (letter case aside); the
// earlier one in kVariablesRead on a tie.
std::string_view NearestVariable(std::string_view name);

// One error for each of `names` that starts with WEBHOOK_ or PELORIN_ (in
// any letter case) and is not read: "<name> is not read (did you mean
// <nearest>?)". Names the project's test tools hand the service
// (PELORIN_FAULT of the fault-injection build, PELORIN_TEST_...) are theirs,
// not mistakes.
std::vector<base::Error> UnreadVariables(std::span<const std::string> names);

// UnreadVariables, and also one error for each other name that is not read
// but looks like one that is: an edit or two away (names of five letters
// or more), or the same words with some cut short ("MIN_CONFIDENCE"),
// letter case aside. For the operator's check, which may be stricter than
// the service's start.
std::vector<base::Error> LookalikeVariables(std::span<const std::string> names);

// One error for each label (as parseLabels gives them) that holds white
// space, ";" or "|", which separate nothing: "LABELS entry "<label>" holds
// white space; only commas separate labels".
std::vector<base::Error> SuspectLabels(std::span<const std::string> labels);

// The names of the process environment, in its order.
std::vector<std::string> EnvironmentNames();

// Both of the above for a configuration and its environment's names.
std::vector<base::Error> ConfigWarnings(const config& cfg, std::span<const std::string> names);

// How long before its end a client certificate is worth a word.
inline constexpr std::int64_t kCertificateWarningSeconds = std::int64_t{14} * 24 * 3600;

// A word for a client certificate whose validity ends at `notAfterSeconds`
// when that is past, or within kCertificateWarningSeconds of `nowSeconds`:
// "WEBHOOK_CLIENT_CERT's certificate expired at <UTC time>; ..." or "...
// expires at <UTC time>, in <n> day(s); ...". Nothing otherwise.
std::optional<base::Error> CertificateExpiry(std::int64_t notAfterSeconds, std::int64_t nowSeconds);

}  // namespace pelorin
