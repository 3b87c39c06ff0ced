/*
 * Tests how configFromEnv turns environment variables into a config record or into an error with
 * an exact message. A large table drives the overload that takes a lookup function, so each case
 * carries its own small environment in a map and leaves the process alone. A fixture then covers
 * the overload that reads the real environment, saving and restoring what it touches. The table
 * cases build their expectation from one baseline record, edited only where a case differs. Two
 * smaller tables check parseLabels and CleanPath directly.
 */
#include "plugins/pelorin/cmd/pelorin/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pelorin {

// GoogleTest finds this printer by argument-dependent lookup, so it must stand in namespace
// pelorin, outside the unnamed namespace below. It gives a failed comparison of two records a
// readable text. A field added to config has to be added here as well, or two records that differ
// only in it print the same. The decoded Standard Webhooks keys print as a count, so a mismatch in
// their bytes alone does not show in the text.
void PrintTo(const config& c, std::ostream* os) {
  *os << "{teskBaseURL=\"" << c.teskBaseURL << "\" teskToken=\"" << c.teskToken
      << "\" webhookURL=\"" << c.webhookURL << "\" webhookSecret=\"" << c.webhookSecret
      << "\" cameraID=\"" << c.cameraID << "\" source=\"" << c.source << "\" labels=[";
  // The quotes make stray white space in a label visible, and a comma follows the last label too:
  // car and dog print as "car","dog",.
  for (const std::string& l : c.labels) *os << "\"" << l << "\",";
  *os << "] minimumConfidence=" << c.minimumConfidence << " includeSnapshot=" << c.includeSnapshot
      << " pollInterval=" << c.pollInterval.count() << "ns lookback=" << c.lookback.count()
      << "ns cursorPath=\"" << c.cursorPath
      << "\" standardWebhookKeys=" << c.standardWebhookKeys.size() << " metricsPath=\""
      << c.metricsPath << "\" webhookClientCertPath=\"" << c.webhookClientCertPath << "\"}";
}

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// Wraps a map as the lookup that configFromEnv expects. The returned function holds a reference to
// `env`, not a copy, so the map must outlive it; passing a temporary map and keeping the function
// would leave it dangling.
EnvLookup LookupIn(const Env& env) {
  // The parameter is a string_view and the keys are strings. The std::less<> comparator of Env
  // lets find compare the two directly, without building a string for the search.
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    // An absent name gives nullopt, whereas a name mapped to "" gives an empty string.
    // configFromEnv reads both as empty, and the table has cases of each kind.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The four required variables with good values, `changes` applied on top.
Env WithRequired(const Env& changes) {
  // These four are the variables whose absence configFromEnv reports as "is required", so with no
  // changes the result is the smallest environment it accepts.
  Env env = {
      {"TESK_BASE_URL", "http://127.0.0.1:8080"},
      {"WEBHOOK_URL", "http://127.0.0.1:9000/hook"},
      {"CAMERA_ID", "cam-7"},
      {"TESK_PLUGIN_STATE_DIR", "/var/lib/pelorin"},
  };
  // A change replaces the good value or adds a new variable, but it cannot remove one. Cases that
  // need a required variable gone set it to "", and cases that need it truly unset pass a bare map
  // instead of calling this function.
  for (const auto& [name, value] : changes) env[name] = value;
  return env;
}

// The record of withRequired({}), edited by `edit`.
config Expected(const std::function<void(config&)>& edit = {}) {
  // Fields not assigned below keep their initial values: empty texts and lists, confidence 0, no
  // snapshot. That is also what configFromEnv leaves when the optional variables are empty.
  config c;
  c.teskBaseURL = "http://127.0.0.1:8080";
  c.webhookURL = "http://127.0.0.1:9000/hook";
  c.cameraID = "cam-7";
  // The default intervals are written out rather than taken from kDefaultPollInterval and
  // kDefaultLookback, so changing either constant makes the default cases fail until this record
  // is changed too.
  c.pollInterval = 5s;
  c.lookback = 60s;
  // Derived from the state directory in WithRequired plus /cursor.json. The two must change
  // together.
  c.cursorPath = "/var/lib/pelorin/cursor.json";
  // The default argument is an empty std::function, and calling one throws std::bad_function_call,
  // hence the test. The edit runs last so that it can override any baseline value.
  if (edit) edit(c);
  return c;
}

// One row of the table, for either outcome. The `error` text doubles as the selector: when it is
// not empty, `want` is not looked at. The helpers below fill the two forms so that a row cannot
// ask for both.
struct Case {
  std::string name;
  Env env;
  std::string error;  // the expected message; empty: success with `want`
  config want;
};

// A row that must fail with exactly this message. The empty record only fills the slot and is not
// compared.
Case Refused(std::string name, Env env, std::string error) {
  return {std::move(name), std::move(env), std::move(error), config{}};
}
// A row that must succeed. The empty error text is what sends the loop down the comparing branch.
Case Accepted(std::string name, Env env, config want) {
  return {std::move(name), std::move(env), "", std::move(want)};
}

// The expected messages are whole texts compared for equality, not fragments, so a change of
// wording in configFromEnv has to be repeated here. The four "is required" messages are listed in
// the order in which configFromEnv tests for them.
const std::string kBaseRequired = "TESK_BASE_URL is required";
const std::string kWebhookRequired = "WEBHOOK_URL is required";
const std::string kCameraRequired = "CAMERA_ID is required";
const std::string kDirRequired = "TESK_PLUGIN_STATE_DIR is required";
// One message serves both a text that is not a number, such as "0,5", and a number outside the
// range, such as "1.01".
const std::string kConfidence = "MINIMUM_CONFIDENCE must be between 0 and 1";
const std::string kSnapshot = "INCLUDE_SNAPSHOT must be true or false";
// Zero, negative, malformed and too large values share this text. A count of seconds too large for
// int64 nanoseconds is therefore also reported as not being a positive integer.
const std::string kPoll = "POLL_SECONDS must be a positive integer";
// Differs from the poll rule at zero: a lookback of 0 is accepted, while a poll interval of 0 is
// refused.
const std::string kLookback = "LOOKBACK_SECONDS must be a non-negative integer";
const std::string kStandard = "WEBHOOK_STANDARD_SECRET must be whsec_ followed by base64";
const std::string kPrevious = "WEBHOOK_PREVIOUS_STANDARD_SECRET must be whsec_ followed by base64";
// A previous key has meaning only after a current one, because the position in standardWebhookKeys
// tells them apart. The previous secret is decoded before this rule is tested, so a malformed one
// gets the format message even when it stands alone.
const std::string kPreviousAlone = "WEBHOOK_PREVIOUS_STANDARD_SECRET needs WEBHOOK_STANDARD_SECRET";
// Surrounding white space is tested before decoding and has its own text, so a secret pasted with
// a line break is told apart from one that is simply not base64.
const std::string kStandardSpace =
    "WEBHOOK_STANDARD_SECRET must be whsec_ followed by base64, without white space around it";
// Standard Webhooks secrets of 24-byte keys, and keys at and past the upper limit.
const std::string kNewKey = "whsec_bmS6TRepsDBbUfW0c0XblCkkKg58hsJl";
// Has the same length as kNewKey but different content, so a swap of the two in the list would be
// noticed. 24 bytes is the smallest size accepted, and as a multiple of 3 it encodes without
// padding.
const std::string kOldKey = "whsec_b2xkIGtleSBvZiB0d2VudHktZm91ciEh";
// The literal is split over two lines and the compiler joins the parts, so the text ends in "==".
// 64 bytes are 21 groups of 3 and one byte over, which is what calls for two padding characters.
const std::string k64Bytes =
    "whsec_a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2traw="
    "=";
// 65 bytes leave two bytes over and need one padding character. Both this key and the 64-byte one
// take 22 groups of 4, or 88 characters, after the prefix, so only the decoded size can tell the
// accepted key from the refused one.
const std::string k65Bytes =
    "whsec_"
    "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";
// Both paths are cleaned before they are compared. The relative name "cursor.json" and
// "/var/lib/x/../pelorin/cursor.json" each become /var/lib/pelorin/cursor.json and are refused
// alike.
const std::string kMetrics = "PELORIN_METRICS_FILE must name a file other than the cursor";
// Decided by the form of the name alone, without touching the disk. "/tmp/m/" fails for its
// trailing separator, while "/.." fails because it cleans to "/".
const std::string kMetricsDir = "PELORIN_METRICS_FILE must name a file, not a directory";

// Besides single values, the table fixes the order of the checks, since configFromEnv returns at
// the first failure. With POLL_SECONDS set to "abc" and no base URL, the poll message wins because
// the required variables are tested last. Among the optional ones the order is confidence,
// snapshot, poll, lookback, standard secrets, metrics file. Moving a check in configFromEnv can
// break the cases that combine two faults.
TEST(Config, FromEnvironmentTable) {
  // Several rows sit on numeric edges. 9223372036 is the int64 maximum divided by 1000000000,
  // rounded down, so it is accepted as seconds and 9223372037 is not. For confidence,
  // "0.0001e-330" has its leading digit at exponent -4 - 330 = -334, which is below zero, so it
  // reads as 0 and passes; "0.001e312" gives -3 + 312 = 309 and is refused as an overflow.
  // "1.00000000000000000001" passes because the range is tested after rounding to a double.
  const Case cases[] = {
      // Required values.
      Refused("nothing set", {}, kBaseRequired),
      Refused("only the state dir", {{"TESK_PLUGIN_STATE_DIR", "/x"}}, kBaseRequired),
      Refused("base URL set empty", WithRequired({{"TESK_BASE_URL", ""}}), kBaseRequired),
      Refused("base URL of white space", WithRequired({{"TESK_BASE_URL", " \t\r\n"}}),
              kBaseRequired),
      Refused("webhook URL of white space", WithRequired({{"WEBHOOK_URL", "  "}}),
              kWebhookRequired),
      Refused("camera of Unicode spaces", WithRequired({{"CAMERA_ID", "\u00a0\u3000\u0085"}}),
              kCameraRequired),
      Refused("state dir of white space", WithRequired({{"TESK_PLUGIN_STATE_DIR", " \t"}}),
              kDirRequired),
      Refused("base URL before webhook URL",
              WithRequired({{"TESK_BASE_URL", ""}, {"WEBHOOK_URL", ""}}), kBaseRequired),
      Refused("webhook URL before camera", WithRequired({{"WEBHOOK_URL", ""}, {"CAMERA_ID", ""}}),
              kWebhookRequired),
      Refused("camera before state dir",
              WithRequired({{"CAMERA_ID", ""}, {"TESK_PLUGIN_STATE_DIR", ""}}), kCameraRequired),

      // Defaults and texts.
      Accepted("required only", WithRequired({}), Expected()),
      Accepted("optional texts set empty",
               WithRequired({{"TESK_API_TOKEN", ""},
                             {"WEBHOOK_SECRET", ""},
                             {"SOURCE", ""},
                             {"LABELS", ""},
                             {"MINIMUM_CONFIDENCE", ""},
                             {"INCLUDE_SNAPSHOT", ""},
                             {"POLL_SECONDS", ""},
                             {"LOOKBACK_SECONDS", ""}}),
               Expected()),
      Accepted("texts are trimmed",
               WithRequired({{"TESK_BASE_URL", " http://127.0.0.1:8080/tesk \n"},
                             {"TESK_API_TOKEN", "\t tok en \u00a0"},
                             {"WEBHOOK_URL", "\u3000http://127.0.0.1:9000/h "},
                             {"CAMERA_ID", " cam 7 "},
                             {"SOURCE", " lpr\t"}}),
               Expected([](config& c) {
                 // Trimming removes spaces at both ends, including the Unicode ones U+00A0 and
                 // U+3000, but leaves inner ones: "tok en" and "cam 7" keep theirs. WEBHOOK_SECRET
                 // is left out here because it is taken raw, as the next two rows show.
                 c.teskBaseURL = "http://127.0.0.1:8080/tesk";
                 c.teskToken = "tok en";
                 c.webhookURL = "http://127.0.0.1:9000/h";
                 c.cameraID = "cam 7";
                 c.source = "lpr";
               })),
      Accepted("secret keeps its white space", WithRequired({{"WEBHOOK_SECRET", " s3cret \n"}}),
               Expected([](config& c) { c.webhookSecret = " s3cret \n"; })),
      Accepted("secret of spaces only is a key", WithRequired({{"WEBHOOK_SECRET", "   "}}),
               Expected([](config& c) { c.webhookSecret = "   "; })),

      // Labels.
      Accepted("labels in normal form", WithRequired({{"LABELS", "Person, CAR ,,person,Dog"}}),
               Expected([](config& c) { c.labels = {"person", "car", "dog"}; })),
      Accepted("labels of commas and spaces", WithRequired({{"LABELS", " , ,, \t,"}}), Expected()),

      // State directory.
      Accepted("state dir with trailing separator",
               WithRequired({{"TESK_PLUGIN_STATE_DIR", "/var/lib/pelorin/"}}), Expected()),
      Accepted("state dir cleaned",
               WithRequired({{"TESK_PLUGIN_STATE_DIR", " /var//lib/./pelorin/state/..// "}}),
               Expected()),
      Accepted("relative state dir", WithRequired({{"TESK_PLUGIN_STATE_DIR", "../state"}}),
               Expected([](config& c) { c.cursorPath = "../state/cursor.json"; })),
      Accepted("state dir is the working dir", WithRequired({{"TESK_PLUGIN_STATE_DIR", "."}}),
               Expected([](config& c) { c.cursorPath = "cursor.json"; })),
      Accepted("state dir is the root", WithRequired({{"TESK_PLUGIN_STATE_DIR", "/"}}),
               Expected([](config& c) { c.cursorPath = "/cursor.json"; })),

      // Minimum confidence.
      Accepted("confidence 0", WithRequired({{"MINIMUM_CONFIDENCE", "0"}}), Expected()),
      Accepted("confidence 1", WithRequired({{"MINIMUM_CONFIDENCE", "1"}}),
               Expected([](config& c) { c.minimumConfidence = 1; })),
      Accepted("confidence with exponent", WithRequired({{"MINIMUM_CONFIDENCE", "5e-1"}}),
               Expected([](config& c) { c.minimumConfidence = 0.5; })),
      Accepted("confidence padded", WithRequired({{"MINIMUM_CONFIDENCE", " 0.75 "}}),
               Expected([](config& c) { c.minimumConfidence = 0.75; })),
      Accepted("confidence with plus sign", WithRequired({{"MINIMUM_CONFIDENCE", "+.25"}}),
               Expected([](config& c) { c.minimumConfidence = 0.25; })),
      Accepted("confidence with bare point", WithRequired({{"MINIMUM_CONFIDENCE", "1."}}),
               Expected([](config& c) { c.minimumConfidence = 1; })),
      Accepted("confidence 0.00001E5", WithRequired({{"MINIMUM_CONFIDENCE", "0.00001E5"}}),
               Expected([](config& c) { c.minimumConfidence = 1; })),
      Accepted("confidence rounds to 1",
               WithRequired({{"MINIMUM_CONFIDENCE", "1.00000000000000000001"}}),
               Expected([](config& c) { c.minimumConfidence = 1; })),
      Accepted("confidence negative zero", WithRequired({{"MINIMUM_CONFIDENCE", "-0"}}),
               Expected()),
      Accepted("confidence underflows to zero", WithRequired({{"MINIMUM_CONFIDENCE", "1e-400"}}),
               Expected()),
      Accepted("confidence underflows with leading zeros",
               WithRequired({{"MINIMUM_CONFIDENCE", "0.0001e-330"}}), Expected()),
      Refused("confidence 1.01", WithRequired({{"MINIMUM_CONFIDENCE", "1.01"}}), kConfidence),
      Refused("confidence -0.5", WithRequired({{"MINIMUM_CONFIDENCE", "-0.5"}}), kConfidence),
      Refused("confidence 2", WithRequired({{"MINIMUM_CONFIDENCE", "2"}}), kConfidence),
      Refused("confidence overflows", WithRequired({{"MINIMUM_CONFIDENCE", "1e400"}}), kConfidence),
      Refused("confidence overflows with leading zeros",
              WithRequired({{"MINIMUM_CONFIDENCE", "0.001e312"}}), kConfidence),
      Refused("confidence inf", WithRequired({{"MINIMUM_CONFIDENCE", "inf"}}), kConfidence),
      Refused("confidence -Infinity", WithRequired({{"MINIMUM_CONFIDENCE", "-Infinity"}}),
              kConfidence),
      Refused("confidence NaN", WithRequired({{"MINIMUM_CONFIDENCE", "NaN"}}), kConfidence),
      Refused("confidence hexadecimal", WithRequired({{"MINIMUM_CONFIDENCE", "0x1p-1"}}),
              kConfidence),
      Refused("confidence with separator", WithRequired({{"MINIMUM_CONFIDENCE", "0.1_0"}}),
              kConfidence),
      Refused("confidence with trailing text", WithRequired({{"MINIMUM_CONFIDENCE", "0.5%"}}),
              kConfidence),
      Refused("confidence with inner space", WithRequired({{"MINIMUM_CONFIDENCE", "0. 5"}}),
              kConfidence),
      Refused("confidence point only", WithRequired({{"MINIMUM_CONFIDENCE", "."}}), kConfidence),
      Refused("confidence exponent only", WithRequired({{"MINIMUM_CONFIDENCE", "e-1"}}),
              kConfidence),
      Refused("confidence empty exponent", WithRequired({{"MINIMUM_CONFIDENCE", "5e"}}),
              kConfidence),
      Refused("confidence two signs", WithRequired({{"MINIMUM_CONFIDENCE", "+-0.5"}}), kConfidence),
      Refused("confidence comma", WithRequired({{"MINIMUM_CONFIDENCE", "0,5"}}), kConfidence),

      // Snapshot flag.
      Accepted("snapshot 1", WithRequired({{"INCLUDE_SNAPSHOT", "1"}}),
               Expected([](config& c) { c.includeSnapshot = true; })),
      Accepted("snapshot T", WithRequired({{"INCLUDE_SNAPSHOT", "T"}}),
               Expected([](config& c) { c.includeSnapshot = true; })),
      Accepted("snapshot t", WithRequired({{"INCLUDE_SNAPSHOT", "t"}}),
               Expected([](config& c) { c.includeSnapshot = true; })),
      Accepted("snapshot true", WithRequired({{"INCLUDE_SNAPSHOT", "true"}}),
               Expected([](config& c) { c.includeSnapshot = true; })),
      Accepted("snapshot TRUE", WithRequired({{"INCLUDE_SNAPSHOT", "TRUE"}}),
               Expected([](config& c) { c.includeSnapshot = true; })),
      Accepted("snapshot True padded", WithRequired({{"INCLUDE_SNAPSHOT", " True\n"}}),
               Expected([](config& c) { c.includeSnapshot = true; })),
      Accepted("snapshot 0", WithRequired({{"INCLUDE_SNAPSHOT", "0"}}), Expected()),
      Accepted("snapshot f", WithRequired({{"INCLUDE_SNAPSHOT", "f"}}), Expected()),
      Accepted("snapshot F", WithRequired({{"INCLUDE_SNAPSHOT", "F"}}), Expected()),
      Accepted("snapshot false", WithRequired({{"INCLUDE_SNAPSHOT", "false"}}), Expected()),
      Accepted("snapshot FALSE", WithRequired({{"INCLUDE_SNAPSHOT", "FALSE"}}), Expected()),
      Accepted("snapshot False", WithRequired({{"INCLUDE_SNAPSHOT", "False"}}), Expected()),
      Refused("snapshot yes", WithRequired({{"INCLUDE_SNAPSHOT", "yes"}}), kSnapshot),
      Refused("snapshot on", WithRequired({{"INCLUDE_SNAPSHOT", "on"}}), kSnapshot),
      Refused("snapshot tRUE", WithRequired({{"INCLUDE_SNAPSHOT", "tRUE"}}), kSnapshot),
      Refused("snapshot 2", WithRequired({{"INCLUDE_SNAPSHOT", "2"}}), kSnapshot),
      Refused("snapshot 01", WithRequired({{"INCLUDE_SNAPSHOT", "01"}}), kSnapshot),

      // Poll interval.
      Accepted("poll +7", WithRequired({{"POLL_SECONDS", "+7"}}),
               Expected([](config& c) { c.pollInterval = 7s; })),
      Accepted("poll padded", WithRequired({{"POLL_SECONDS", " 7 "}}),
               Expected([](config& c) { c.pollInterval = 7s; })),
      Accepted("poll leading zeros", WithRequired({{"POLL_SECONDS", "007"}}),
               Expected([](config& c) { c.pollInterval = 7s; })),
      Accepted("poll at the nanosecond limit", WithRequired({{"POLL_SECONDS", "9223372036"}}),
               Expected([](config& c) { c.pollInterval = 9223372036s; })),
      Refused("poll 0", WithRequired({{"POLL_SECONDS", "0"}}), kPoll),
      Refused("poll -3", WithRequired({{"POLL_SECONDS", "-3"}}), kPoll),
      Refused("poll 1.5", WithRequired({{"POLL_SECONDS", "1.5"}}), kPoll),
      Refused("poll 5s", WithRequired({{"POLL_SECONDS", "5s"}}), kPoll),
      Refused("poll 1e3", WithRequired({{"POLL_SECONDS", "1e3"}}), kPoll),
      Refused("poll 1_000", WithRequired({{"POLL_SECONDS", "1_000"}}), kPoll),
      Refused("poll inner space", WithRequired({{"POLL_SECONDS", "1 0"}}), kPoll),
      Refused("poll sign only", WithRequired({{"POLL_SECONDS", "+"}}), kPoll),
      Refused("poll two signs", WithRequired({{"POLL_SECONDS", "++7"}}), kPoll),
      Refused("poll hexadecimal", WithRequired({{"POLL_SECONDS", "0x10"}}), kPoll),
      Refused("poll non-ASCII digit", WithRequired({{"POLL_SECONDS", "\u0663"}}), kPoll),
      Refused("poll beyond the nanosecond limit", WithRequired({{"POLL_SECONDS", "9223372037"}}),
              kPoll),
      Refused("poll int64 max", WithRequired({{"POLL_SECONDS", "9223372036854775807"}}), kPoll),
      Refused("poll beyond int64", WithRequired({{"POLL_SECONDS", "9223372036854775808"}}), kPoll),
      Refused("poll int64 min", WithRequired({{"POLL_SECONDS", "-9223372036854775808"}}), kPoll),

      // Lookback.
      Accepted("lookback 0", WithRequired({{"LOOKBACK_SECONDS", "0"}}),
               Expected([](config& c) { c.lookback = 0s; })),
      Accepted("lookback -0", WithRequired({{"LOOKBACK_SECONDS", "-0"}}),
               Expected([](config& c) { c.lookback = 0s; })),
      Accepted("lookback padded", WithRequired({{"LOOKBACK_SECONDS", "\t3600\n"}}),
               Expected([](config& c) { c.lookback = 3600s; })),
      Accepted("lookback at the nanosecond limit",
               WithRequired({{"LOOKBACK_SECONDS", "+9223372036"}}),
               Expected([](config& c) { c.lookback = 9223372036s; })),
      Refused("lookback -1", WithRequired({{"LOOKBACK_SECONDS", "-1"}}), kLookback),
      Refused("lookback 1.0", WithRequired({{"LOOKBACK_SECONDS", "1.0"}}), kLookback),
      Refused("lookback words", WithRequired({{"LOOKBACK_SECONDS", "sixty"}}), kLookback),
      Refused("lookback beyond the nanosecond limit",
              WithRequired({{"LOOKBACK_SECONDS", "9223372037"}}), kLookback),
      Refused("lookback beyond int64", WithRequired({{"LOOKBACK_SECONDS", "99999999999999999999"}}),
              kLookback),

      // Standard Webhooks secrets: "whsec_" and padded standard base64 of a
      // key of 24 to 64 bytes, untrimmed.
      Accepted(
          "standard secret",
          WithRequired({{"WEBHOOK_STANDARD_SECRET", "whkqv_v1F5LBC1gQByGT1zLIU6SS33sH7yg0Gs"}}),
          Expected([](config& c) { c.standardWebhookKeys = {"key bytes of twenty-four"}; })),
      Accepted(
          "standard secret with padding",
          WithRequired({{"WEBHOOK_STANDARD_SECRET", "whsec_AP9ra2tra2tra2tra2tra2tra2tra2traw=="}}),
          Expected([](config& c) {
            // The length 2 is needed because the key starts with a zero byte; built from the
            // literal alone, the string would end there and be empty. The key is 2 + 23 = 25
            // bytes, one past a multiple of 3, hence the "==" in the secret. The row shows that
            // zero and non-ASCII bytes survive decoding.
            c.standardWebhookKeys = {std::string("\0\xff", 2) + std::string(23, 'k')};
          })),
      Accepted("standard secret of 64 bytes", WithRequired({{"WEBHOOK_STANDARD_SECRET", k64Bytes}}),
               Expected([](config& c) { c.standardWebhookKeys = {std::string(64, 'k')}; })),
      Accepted("previous standard secret follows the current one",
               WithRequired({{"WEBHOOK_STANDARD_SECRET", kNewKey},
                             {"WEBHOOK_PREVIOUS_STANDARD_SECRET", kOldKey}}),
               Expected([](config& c) {
                 // The vectors compare in order, so this row fails if the previous key is put
                 // first.
                 c.standardWebhookKeys = {"new key of twenty-four!!", "old key of twenty-four!!"};
               })),
      Refused("standard secret without prefix",
              WithRequired({{"WEBHOOK_STANDARD_SECRET", "bmS6TRepsDBbUfW0c0XblCkkKg58hsJl"}}),
              kStandard),
      Refused("standard secret with upper-case prefix",
              WithRequired({{"WEBHOOK_STANDARD_SECRET", "WHONF_xmE5FIudbNLmAcP5r4ErmCcuMt87rrDp"}}),
              kStandard),
      Refused("standard secret without key", WithRequired({{"WEBHOOK_STANDARD_SECRET", "whsec_"}}),
              kStandard),
      Refused("standard secret unpadded", WithRequired({{"WEBHOOK_STANDARD_SECRET", "whsec_AP8"}}),
              kStandard),
      Refused("standard secret in URL-safe base64",
              WithRequired({{"WEBHOOK_STANDARD_SECRET", "whsec_AP-_"}}), kStandard),
      Refused("standard secret with padding inside",
              WithRequired({{"WEBHOOK_STANDARD_SECRET", "whsec_AP==AP8="}}), kStandard),
      Refused("standard secret with a line break after it",
              WithRequired({{"WEBHOOK_STANDARD_SECRET", kNewKey + "\n"}}), kStandardSpace),
      Refused("standard secret with a space before it",
              WithRequired({{"WEBHOOK_STANDARD_SECRET", " " + kNewKey}}), kStandardSpace),
      Refused("previous standard secret with a space after it",
              WithRequired({{"WEBHOOK_STANDARD_SECRET", kNewKey},
                            {"WEBHOOK_PREVIOUS_STANDARD_SECRET", kOldKey + " "}}),
              "WEBHOOK_PREVIOUS_STANDARD_SECRET must be whsec_ followed by base64, without white "
              "space around it"),
      Refused("standard key of 2 bytes", WithRequired({{"WEBHOOK_STANDARD_SECRET", "whsec_AP8="}}),
              "WEBHOOK_STANDARD_SECRET must hold a key of 24 to 64 bytes, not 2"),
      Refused("standard key of 23 bytes",
              WithRequired({{"WEBHOOK_STANDARD_SECRET", "whsec_a2tra2tra2tra2tra2tra2tra2tra2s="}}),
              "WEBHOOK_STANDARD_SECRET must hold a key of 24 to 64 bytes, not 23"),
      Refused("standard key of 65 bytes", WithRequired({{"WEBHOOK_STANDARD_SECRET", k65Bytes}}),
              "WEBHOOK_STANDARD_SECRET must hold a key of 24 to 64 bytes, not 65"),
      Refused("previous standard key of 3 bytes",
              WithRequired({{"WEBHOOK_STANDARD_SECRET", kNewKey},
                            {"WEBHOOK_PREVIOUS_STANDARD_SECRET", "whsec_b2xk"}}),
              "WEBHOOK_PREVIOUS_STANDARD_SECRET must hold a key of 24 to 64 bytes, not 3"),
      Refused("previous standard secret malformed",
              WithRequired({{"WEBHOOK_STANDARD_SECRET", kNewKey},
                            {"WEBHOOK_PREVIOUS_STANDARD_SECRET", "old"}}),
              kPrevious),
      Refused("previous standard secret alone",
              WithRequired({{"WEBHOOK_PREVIOUS_STANDARD_SECRET", kOldKey}}), kPreviousAlone),
      Refused("standard secret before previous",
              WithRequired(
                  {{"WEBHOOK_STANDARD_SECRET", "x"}, {"WEBHOOK_PREVIOUS_STANDARD_SECRET", "y"}}),
              kStandard),

      // Metrics file: a relative name is in the state directory.
      Accepted("metrics file name", WithRequired({{"PELORIN_METRICS_FILE", " pelorin.prom "}}),
               Expected([](config& c) { c.metricsPath = "/var/lib/pelorin/pelorin.prom"; })),
      Accepted("metrics file elsewhere",
               WithRequired({{"PELORIN_METRICS_FILE", "/var/lib/node_exporter//cam-7.prom"}}),
               Expected([](config& c) { c.metricsPath = "/var/lib/node_exporter/cam-7.prom"; })),
      Refused("metrics file is the cursor", WithRequired({{"PELORIN_METRICS_FILE", "cursor.json"}}),
              kMetrics),
      Refused("metrics file is the cursor by its path",
              WithRequired({{"PELORIN_METRICS_FILE", "/var/lib/x/../pelorin/cursor.json"}}),
              kMetrics),
      Refused("metrics file is the state dir", WithRequired({{"PELORIN_METRICS_FILE", "."}}),
              kMetricsDir),
      Refused("metrics file names a folder", WithRequired({{"PELORIN_METRICS_FILE", "/tmp/m/"}}),
              kMetricsDir),
      Refused("metrics file names a folder by its dot",
              WithRequired({{"PELORIN_METRICS_FILE", "sub/."}}), kMetricsDir),
      Refused("metrics file is the root", WithRequired({{"PELORIN_METRICS_FILE", "/.."}}),
              kMetricsDir),

      // Client certificate: a path, read at start-up.
      Accepted("client certificate",
               WithRequired({{"WEBHOOK_CLIENT_CERT", " /etc/pelorin/c.pem "}}),
               Expected([](config& c) { c.webhookClientCertPath = "/etc/pelorin/c.pem"; })),

      // A malformed value wins over a missing one; the earlier check wins.
      Refused("bad poll with missing base URL", {{"POLL_SECONDS", "abc"}}, kPoll),
      Refused("bad lookback with nothing else set", {{"LOOKBACK_SECONDS", "-1"}}, kLookback),
      Refused("confidence before snapshot",
              WithRequired({{"MINIMUM_CONFIDENCE", "2"}, {"INCLUDE_SNAPSHOT", "yes"}}),
              kConfidence),
      Refused("snapshot before poll",
              WithRequired({{"INCLUDE_SNAPSHOT", "yes"}, {"POLL_SECONDS", "0"}}), kSnapshot),
      Refused("poll before lookback",
              WithRequired({{"POLL_SECONDS", "0"}, {"LOOKBACK_SECONDS", "-1"}}), kPoll),
      Refused("lookback before missing camera",
              WithRequired({{"LOOKBACK_SECONDS", "x"}, {"CAMERA_ID", ""}}), kLookback),
      Refused("lookback before standard secret",
              WithRequired({{"LOOKBACK_SECONDS", "x"}, {"WEBHOOK_STANDARD_SECRET", "x"}}),
              kLookback),
      Refused("standard secret before metrics file",
              WithRequired({{"WEBHOOK_STANDARD_SECRET", "x"}, {"PELORIN_METRICS_FILE", "."}}),
              kStandard),
      Refused("metrics file before missing base URL",
              {{"PELORIN_METRICS_FILE", "cursor.json"}, {"TESK_PLUGIN_STATE_DIR", "/s"}}, kMetrics),
  };
  // The rows are taken by reference, which keeps each `c.env` alive while the lookup made from it
  // is in use.
  for (const Case& c : cases) {
    // Adds the row's name to any failure reported in this pass; without it, the rows would share
    // the same source position and be hard to tell apart.
    SCOPED_TRACE(c.name);
    base::Result<config> got = configFromEnv(LookupIn(c.env));
    if (!c.error.empty()) {
      // Tested first because error() below is meaningful only on a failed result.
      if (got.has_value()) {
        ADD_FAILURE() << "accepted, want \"" << c.error << "\"";
        // A plain failure and `continue` let the remaining rows run. An ASSERT macro would return
        // from the whole test at the first bad row.
        continue;
      }
      EXPECT_EQ(got.error().message(), c.error);
      // The header promises an error without a cause, so a row also fails if configFromEnv starts
      // to pass on an underlying error.
      EXPECT_EQ(got.error().cause(), nullptr);
    } else {
      // The mirror of the test above: `*got` may be read only once the result is known to hold a
      // record.
      if (!got.has_value()) {
        ADD_FAILURE() << "refused: " << got.error().message();
        continue;
      }
      // Uses the defaulted operator== of config, so a field added there takes part without a
      // change here. Negative zero equals zero in that comparison, which is why the "-0"
      // confidence row can expect the plain baseline.
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Sets environment variables for one test and restores them afterwards.
class ConfigProcessEnv : public ::testing::Test {
 protected:
  // GoogleTest runs this after the test body even when a fatal assertion ended it early, so the
  // changes do not leak into later tests of the same process.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // An engaged value means the variable existed before, perhaps as an empty text. No value
      // means it was unset, and it must be removed rather than set to "".
      if (value) {
        // The 1 asks setenv to overwrite; with 0 the value set by the test would stay in place.
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // Changes one variable of the process; a null `value` removes it. Tests must go through this
  // method rather than call setenv themselves, or TearDown has nothing to restore from. The
  // environment is shared by the whole process, so no other thread should be reading it meanwhile.
  void Set(const std::string& name, const char* value) {
    // Only the first change of a name is recorded. The test below sets WEBHOOK_URL twice, and
    // saving again at the second call would replace the original value with the test's own.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The old text is copied before setenv runs, because the pointer from getenv may become
      // invalid once the variable is changed.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  // The value each touched variable had before the test, by name; nullopt stands for a variable
  // that was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Covers the overload without parameters, which reads through std::getenv. The parsing rules are
// left to the table; here a few values show that the real environment reaches the same code.
TEST_F(ConfigProcessEnv, ReadsTheProcessEnvironment) {
  Set("TESK_BASE_URL", "http://127.0.0.1:8080");
  // Null removes the variable, so a token present in the surrounding environment cannot end up in
  // the record and spoil the comparison.
  Set("TESK_API_TOKEN", nullptr);
  Set("WEBHOOK_URL", "http://127.0.0.1:9000/hook");
  // The trailing space is part of the key and must come through getenv unchanged.
  Set("WEBHOOK_SECRET", "k ");
  Set("CAMERA_ID", "cam-7");
  Set("SOURCE", nullptr);
  Set("LABELS", "Car");
  // The trailing separator disappears when the cursor path is cleaned, so the baseline cursorPath
  // still fits.
  Set("TESK_PLUGIN_STATE_DIR", "/var/lib/pelorin/");
  Set("MINIMUM_CONFIDENCE", nullptr);
  Set("INCLUDE_SNAPSHOT", "true");
  Set("POLL_SECONDS", "2");
  Set("LOOKBACK_SECONDS", nullptr);
  base::Result<config> got = configFromEnv();
  // Fatal on purpose: the next statement reads the record, which does not exist if this fails. The
  // message shows which variable was refused.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Only the four fields set to something other than the baseline are edited. The lookback stays
  // at its default of 60 seconds because its variable was removed.
  EXPECT_EQ(*got, Expected([](config& c) {
    c.webhookSecret = "k ";
    c.labels = {"car"};
    c.includeSnapshot = true;
    c.pollInterval = 2s;
  }));

  // Set to empty, not removed: the variable exists, yet it must be reported as missing. The second
  // call also shows that the environment is read afresh each time.
  Set("WEBHOOK_URL", "");
  got = configFromEnv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), kWebhookRequired);
}

// Pieces are trimmed and lower-cased before repeats are looked for, so "dog,cat,DOG,Cat,bird"
// keeps dog, cat and bird in the order they first appear. Only the comma separates: "car;bus"
// stays one label, and the inner space of "fire hydrant" is kept. The last rows cover letters
// outside ASCII, where the accented capital and small forms count as the same label.
TEST(Config, ParseLabels) {
  const struct {
    std::string_view raw;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {",", {}},
      {" , ,, \t", {}},
      {"person", {"person"}},
      {"  Truck  ", {"truck"}},
      {"Person, CAR ,,person,Dog", {"person", "car", "dog"}},
      {"dog,cat,DOG,Cat,bird", {"dog", "cat", "bird"}},
      {"fire hydrant, Fire Hydrant", {"fire hydrant"}},
      {"car;bus", {"car;bus"}},
      {"\u00a0cat\u3000,\tdog\n", {"cat", "dog"}},
      {"\u00c9LAN,\u00e9lan", {"\u00e9lan"}},
      {"\u03a3\u03a3", {"\u03c3\u03c3"}},  // simple mapping: no final-sigma rule
  };
  for (const auto& c : cases) {
    // The raw text is printed because the rows have no names of their own.
    EXPECT_EQ(parseLabels(c.raw), c.want) << "raw: \"" << c.raw << "\"";
  }
}

// The rows fall into relative paths first, then rooted ones, which differ in what a surplus ".."
// does. In "abc/../../././../def" the first ".." removes abc, the next two have nothing to remove
// and are kept, giving "../../def". In "/abc/def/../../.." the third ".." is already at the root
// and is dropped, giving "/".
TEST(Config, CleanPath) {
  const struct {
    // Views suffice here because both columns are string literals, which live as long as the
    // program.
    std::string_view path;
    std::string_view want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"..", ".."},
      {"../", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"abc/.", "abc"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"/abc/", "/abc"},
      {"///abc//", "/abc"},
      {"/./abc/def", "/abc/def"},
      {"/abc/def/../..", "/"},
      {"/abc/def/../../..", "/"},
      {"/var/lib/pelorin//cursor.json", "/var/lib/pelorin/cursor.json"},
      {"dir with space/../x", "x"},
  };
  for (const auto& c : cases) {
    // CleanPath works on the text alone, so none of these paths has to exist on the machine that
    // runs the test.
    EXPECT_EQ(CleanPath(c.path), c.want) << "path: \"" << c.path << "\"";
  }
}

}  // namespace
}  // namespace pelorin
