/*
 * Checks the exact wording, order and number of the warnings, since an operator reads them as they
 * stand. Most tests hand the functions made-up names, labels or times and compare the messages as
 * text, so the result depends on neither the machine's environment nor its clock. The exception is
 * the test of EnvironmentNames, which sets a variable in its own process and removes it again.
 * Cases that must stay silent stand beside those that must warn, because a false alarm is as much
 * a failure here as a missed mistake.
 */
#include "plugins/pelorin/cmd/pelorin/config_warnings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {
namespace {

// Keeps the order and any repeats, so comparing the result with a list also checks how many errors
// there were and in what order.
std::vector<std::string> Messages(const std::vector<base::Error>& errors) {
  std::vector<std::string> out;
  for (const base::Error& e : errors) out.push_back(e.message());
  return out;
}

// Each name is passed alone. WEBHOOK_CLIENT_CERTIFICATE is seven edits from its suggestion and
// still warns, because a family name needs no closeness. MIN_CONFIDENCE and LABEL are silent here
// although they resemble read names: finding those is left to LookalikeVariables.
TEST(ConfigWarnings, UnreadNamesOfTheServicesFamiliesAreNamedWithTheNearestReadOne) {
  struct Case {
    const char* name;
    const char* want;  // empty: no warning
  } cases[] = {
      // Misspellings from the field.
      {"WEBHOOK_STANDARD_SECRT", "WEBHOOK_STANDARD_SECRET"},
      {"PELORIN_METRIC_FILE", "PELORIN_METRICS_FILE"},
      {"WEBHOOK_CLIENT_CERTIFICATE", "WEBHOOK_CLIENT_CERT"},
      {"WEBHOOK_PREVIOUS_STANDARD_SECRT", "WEBHOOK_PREVIOUS_STANDARD_SECRET"},
      {"WEBHOOK_SECRET_KEY", "WEBHOOK_SECRET"},
      {"PELORIN_NO_CONFINMENT", "PELORIN_NO_CONFINEMENT"},
      // Names are case-sensitive: lower case is not read, and is as near.
      {"webhook_url", "WEBHOOK_URL"},
      {"Pelorin_Metrics_File", "PELORIN_METRICS_FILE"},
      // Names that are read, of other families, or of the test tools.
      {"WEBHOOK_URL", ""},
      {"WEBHOOK_PREVIOUS_STANDARD_SECRET", ""},
      {"PELORIN_NO_CONFINEMENT", ""},
      {"MIN_CONFIDENCE", ""},
      {"LABEL", ""},
      {"WEBHOOK", ""},
      {"PATH", ""},
      {"PELORIN_FAULT", ""},
      {"PELORIN_TEST_BLOCK_SIGNALS", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> names = {c.name};
    const std::vector<std::string> got = Messages(UnreadVariables(names));
    if (*c.want == '\0') {
      // The streamed part runs only when the expectation fails, and then the list has a first
      // element to show.
      EXPECT_TRUE(got.empty()) << got.front();
    } else {
      // Comparing the whole list also fails on a second warning for the same name.
      EXPECT_EQ(got, std::vector<std::string>{std::string(c.name) + " is not read (did you mean " +
                                              c.want + "?)"});
    }
  }
}

// PATH is outside both families and WEBHOOK_URL is read, so two of the four names remain, in the
// order they were given.
TEST(ConfigWarnings, EveryUnreadNameGetsItsOwnWarningInOrder) {
  const std::vector<std::string> names = {"PATH", "PELORIN_METRIC_FILE", "WEBHOOK_URL",
                                          "WEBHOOK_SECRT"};
  EXPECT_EQ(Messages(UnreadVariables(names)),
            (std::vector<std::string>{
                "PELORIN_METRIC_FILE is not read (did you mean PELORIN_METRICS_FILE?)",
                "WEBHOOK_SECRT is not read (did you mean WEBHOOK_SECRET?)"}));
}

// The operator's check also names look-alikes outside the two families,
// and must not take a shell's or a host's own names for them.
TEST(ConfigWarnings, LookalikesAreNamedAndCommonNamesAreNot) {
  // The first six must warn and the rest must not. "L" and "LA" begin LABELS but are under three
  // letters, too short to count as a word cut short. SSL_CERT_FILE is a read name and so is silent
  // too.
  const std::vector<std::string> names = {"MIN_CONFIDENCE",
                                          "LABEL",
                                          "labels",
                                          "TESK_BASE_URI",
                                          "POLL_SECOND",
                                          "INCLUDE_SNAP",
                                          "PATH",
                                          "HOME",
                                          "USER",
                                          "SHELL",
                                          "TERM",
                                          "LANG",
                                          "PWD",
                                          "L",
                                          "LA",
                                          "SSL",
                                          "SOURCES_DIR",
                                          "TESK_PLUGIN_ID",
                                          "LOGNAME",
                                          "HOSTNAME",
                                          "TZ",
                                          "http_proxy",
                                          "no_proxy",
                                          "SSL_CERT_FILE"};
  // Both ways of matching are needed. TESK_BASE_URI is one edit from its suggestion, but "URI"
  // does not begin "URL"; INCLUDE_SNAP is four edits away and is found only because "SNAP" begins
  // "SNAPSHOT".
  EXPECT_EQ(Messages(LookalikeVariables(names)),
            (std::vector<std::string>{
                "MIN_CONFIDENCE is not read (did you mean MINIMUM_CONFIDENCE?)",
                "LABEL is not read (did you mean LABELS?)",
                "labels is not read (did you mean LABELS?)",
                "TESK_BASE_URI is not read (did you mean TESK_BASE_URL?)",
                "POLL_SECOND is not read (did you mean POLL_SECONDS?)",
                "INCLUDE_SNAP is not read (did you mean INCLUDE_SNAPSHOT?)",
            }));
}

TEST(ConfigWarnings, LabelsThatLookLikeSeveralAreNamed) {
  // As parseLabels gives them: trimmed, lower-cased, without repeats.
  const std::vector<std::string> labels = {"person car",   "person;car",    "dog|cat",
                                           "bus\tstop",    "no\u00a0break", "persons",
                                           "fire-hydrant", "traffic_light", "kamera-ä"};
  // The raw strings hold a backslash and a letter where the label has a real tab or no-break
  // space, as the message shows it escaped. The no-break space takes two bytes in UTF-8, so it is
  // found only by decoding. The last four labels give nothing: hyphens, underscores and a letter
  // outside ASCII are no separators.
  EXPECT_EQ(Messages(SuspectLabels(labels)),
            (std::vector<std::string>{
                R"(LABELS entry "person car" holds white space; only commas separate labels)",
                R"(LABELS entry "person;car" holds ";"; only commas separate labels)",
                R"(LABELS entry "dog|cat" holds "|"; only commas separate labels)",
                R"(LABELS entry "bus\tstop" holds white space; only commas separate labels)",
                R"(LABELS entry "no\u00a0break" holds white space; only commas separate labels)",
            }));
}

TEST(ConfigWarnings, ACorrectConfigurationHasNone) {
  config cfg;
  // Spaces around the commas must not reach the labels, or this correct list would warn. HOME is
  // unread but in neither family, so it is silent as well.
  cfg.labels = parseLabels(" Person, car ,DOG");
  const std::vector<std::string> names = {"TESK_BASE_URL", "WEBHOOK_URL", "CAMERA_ID",
                                          "LABELS",        "HOME",        "PELORIN_METRICS_FILE"};
  EXPECT_TRUE(ConfigWarnings(cfg, names).empty());

  // Without a comma this stays one label with a space inside. It gives one warning and the
  // misspelt metrics variable the other, which makes the two expected below.
  cfg.labels = parseLabels("person car");
  const std::vector<std::string> with_typo = {"LABELS", "PELORIN_METRIC_FILE"};
  EXPECT_EQ(ConfigWarnings(cfg, with_typo).size(), 2u);
}

TEST(ConfigWarnings, TheProcessEnvironmentsNamesAreListed) {
  // The value holds an '=' of its own, so the name is found only if the entry is cut at the first
  // one.
  ASSERT_EQ(setenv("PELORIN_WARNINGS_TEST", "a=b", 1), 0);
  const std::vector<std::string> names = EnvironmentNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "PELORIN_WARNINGS_TEST"), names.end());
  // Reached even when the search above fails, since EXPECT lets the test go on; the variable does
  // not linger for later tests in the process.
  unsetenv("PELORIN_WARNINGS_TEST");
}

// The cases sit on both sides of each limit: one second over 14 days is silent and exactly 14 days
// warns, while an end equal to the present already reads as expired. An hour left is rounded up to
// "1 day", which also checks the singular.
TEST(ConfigWarnings, AClientCertificateNearItsEndIsNamed) {
  constexpr std::int64_t kNow = 1797292800;  // 2026-12-15T00:00:00Z
  constexpr std::int64_t kDay = 86400;
  struct Case {
    const char* name;
    std::int64_t not_after;
    const char* want;  // empty: no word
  } cases[] = {
      {"a year left", kNow + 365 * kDay, ""},
      {"a second more than 14 days", kNow + 14 * kDay + 1, ""},
      {"14 days left", kNow + 14 * kDay,
       "WEBHOOK_CLIENT_CERT's certificate expires at 2026-12-29T00:00:00Z, in 14 days; renew it "
       "before then"},
      {"an hour left", kNow + 3600,
       "WEBHOOK_CLIENT_CERT's certificate expires at 2026-12-15T01:00:00Z, in 1 day; renew it "
       "before then"},
      {"ends now", kNow,
       "WEBHOOK_CLIENT_CERT's certificate expired at 2026-12-15T00:00:00Z; receivers that check "
       "it refuse it"},
      {"expired last month", kNow - 30 * kDay,
       "WEBHOOK_CLIENT_CERT's certificate expired at 2026-11-15T00:00:00Z; receivers that check "
       "it refuse it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The present is passed in as a fixed number, so the expected times hold whenever the test
    // runs.
    const std::optional<base::Error> got = CertificateExpiry(c.not_after, kNow);
    if (*c.want == '\0') {
      EXPECT_FALSE(got.has_value()) << got->message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the optional's value and must not
      // run when there is none.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->message(), c.want);
    }
  }
}

}  // namespace
}  // namespace pelorin
