/*
 * Turns signs of a configuration mistake into error values for the caller to report; nothing here
 * logs or stops anything. Environment names are compared with kVariablesRead: a name in the
 * WEBHOOK_ or PELORIN_ family is reported however far it is from a read one, while other names
 * must pass a closeness test first. Labels are searched for characters that look like separators,
 * and a certificate's end is compared with a time the caller passes in. ConfigWarnings joins the
 * family check and the label check; the look-alike check and the certificate check are separate
 * calls.
 */
#include "plugins/pelorin/cmd/pelorin/config_warnings.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <utility>

#include "plugins/internal/base/quote.h"
#include "plugins/internal/base/text.h"
#include "plugins/internal/base/utf8.h"

namespace pelorin {
namespace {

// Changes ASCII letters only and ignores the locale, so bytes of a multi-byte character pass
// through unchanged.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Upper(c);
  return out;
}

// Only `name` is folded, so `prefix` must already be in upper case: "webhook_url" matches
// "WEBHOOK_", but a prefix "webhook_" would match nothing.
bool StartsWithUpper(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Upper(name[i]) != prefix[i]) return false;
  }
  return true;
}

// Levenshtein distance over bytes, letter case aside: the names compared are
// ASCII, and a name in lower case is as near as the same in upper case.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // One row replaces the full table: after round i, row[j] is the distance between the first i
  // bytes of `a` and the first j of `b`. The starting row is the cost of building j bytes from
  // nothing.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous round's value at j - 1, which the substitution needs and which the writes
    // to row[] destroy.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitute = diagonal + (Upper(a[i - 1]) == Upper(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// An exact match, letter case included: "webhook_url" is not read, and so can be warned about.
bool IsRead(std::string_view name) {
  return std::find(std::begin(kVariablesRead), std::end(kVariablesRead), name) !=
         std::end(kVariablesRead);
}

// The views point into the caller's text, which must outlive them. Empty words are kept, so "A__B"
// gives three words and an empty name gives one.
std::vector<std::string_view> Words(std::string_view name) {
  std::vector<std::string_view> words;
  for (;;) {
    const std::size_t cut = name.find('_');
    words.push_back(name.substr(0, cut));
    if (cut == std::string_view::npos) return words;
    name.remove_prefix(cut + 1);
  }
}

// The same words in the same order, each of one the start of the other's
// (letter case aside).
bool SameWordsCutShort(std::string_view name, std::string_view known) {
  const std::vector<std::string_view> a = Words(name);
  const std::vector<std::string_view> b = Words(known);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Either side may be the shortened one. For MIN_CONFIDENCE against MINIMUM_CONFIDENCE, "MIN"
    // starts "MINIMUM" and the second words are equal, so the names match.
    const std::string_view shorter = a[i].size() <= b[i].size() ? a[i] : b[i];
    const std::string_view longer = a[i].size() <= b[i].size() ? b[i] : a[i];
    // A word cut to one or two letters says too little to be taken for one.
    if (shorter.size() < 3 || !StartsWithUpper(longer, Upper(shorter))) return false;
  }
  return true;
}

// Names the project's own test tools set for the service they start.
bool IsTestToolName(std::string_view name) {
  return name == "PELORIN_FAULT" || name.starts_with("PELORIN_TEST_");
}

// What in `label` looks like a separator: "white space", "\";\"" or
// "\"|\""; empty when nothing does.
std::string SeparatorIn(std::string_view label) {
  for (std::size_t i = 0; i < label.size();) {
    const base::Utf8Step step = base::DecodeUtf8(label, i);
    // A negative code point is kept away from IsSpace and simply stepped over.
    if (step.cp >= 0 && base::IsSpace(step.cp)) return "white space";
    // Both characters take a single byte in UTF-8, so a one-byte slice holds the whole separator.
    if (step.cp == ';' || step.cp == '|') return base::Quote(label.substr(i, 1));
    i += step.len;
  }
  return {};
}

// "2026-12-31T23:59:59Z".
std::string UtcTime(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm{};
  // gmtime_r fails when the year does not fit its field; the bare number of seconds is then given
  // instead.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds) + " seconds after 1970";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

std::string_view NearestVariable(std::string_view name) {
  std::string_view nearest = kVariablesRead[0];
  std::size_t best = EditDistance(name, nearest);
  for (std::string_view known : kVariablesRead) {
    const std::size_t distance = EditDistance(name, known);
    // Strictly less, so that on a tie the earlier table entry stays.
    if (distance < best) {
      best = distance;
      nearest = known;
    }
  }
  return nearest;
}

std::vector<base::Error> UnreadVariables(std::span<const std::string> names) {
  std::vector<base::Error> out;
  for (const std::string& name : names) {
    // The underscore is part of the prefix, so a plain "WEBHOOK" belongs to neither family.
    if (!StartsWithUpper(name, "WEBHOOK_") && !StartsWithUpper(name, "PELORIN_")) continue;
    if (IsRead(name) || IsTestToolName(name)) continue;
    out.emplace_back(name + " is not read (did you mean " + std::string(NearestVariable(name)) +
                     "?)");
  }
  return out;
}

std::vector<base::Error> LookalikeVariables(std::span<const std::string> names) {
  // Family warnings come first, so the result as a whole need not follow the order of `names`. The
  // loop below skips both families, or their names would be reported twice.
  std::vector<base::Error> out = UnreadVariables(names);
  for (const std::string& name : names) {
    if (IsRead(name) || StartsWithUpper(name, "WEBHOOK_") || StartsWithUpper(name, "PELORIN_")) {
      continue;
    }
    for (std::string_view known : kVariablesRead) {
      // In a name under five letters two edits would change about half of it, so short names can
      // match only by their words.
      const bool near = name.size() >= 5 && EditDistance(name, known) <= 2;
      if (near || SameWordsCutShort(name, known)) {
        out.emplace_back(name + " is not read (did you mean " + std::string(known) + "?)");
        // Stops at the first match in table order, which gives one warning per name but not
        // necessarily the nearest suggestion.
        break;
      }
    }
  }
  return out;
}

std::vector<base::Error> SuspectLabels(std::span<const std::string> labels) {
  std::vector<base::Error> out;
  for (const std::string& label : labels) {
    const std::string separator = SeparatorIn(label);
    if (separator.empty()) continue;
    out.emplace_back("LABELS entry " + base::Quote(label) + " holds " + separator +
                     "; only commas separate labels");
  }
  return out;
}

std::vector<base::Error> ConfigWarnings(const config& cfg, std::span<const std::string> names) {
  std::vector<base::Error> out = UnreadVariables(names);
  for (base::Error& label : SuspectLabels(cfg.labels)) out.push_back(std::move(label));
  return out;
}

std::optional<base::Error> CertificateExpiry(std::int64_t notAfterSeconds,
                                             std::int64_t nowSeconds) {
  // Exactly 14 days left, 1209600 seconds, is not more than the limit and so already warns.
  if (notAfterSeconds - nowSeconds > kCertificateWarningSeconds) return std::nullopt;
  const std::string prefix = "WEBHOOK_CLIENT_CERT's certificate ";
  const std::string when = UtcTime(notAfterSeconds);
  // A certificate ending this very second counts as expired, which leaves at least one second for
  // the day count below.
  if (notAfterSeconds <= nowSeconds) {
    return base::Error(prefix + "expired at " + when + "; receivers that check it refuse it");
  }
  // Whole days left, a part of a day counted as one.
  const std::int64_t days = (notAfterSeconds - nowSeconds + 86399) / 86400;
  // With 3600 seconds left the sum is 89999 / 86400, giving "1 day"; with 1209600 left it is
  // 1295999 / 86400, giving "14 days".
  return base::Error(prefix + "expires at " + when + ", in " + std::to_string(days) +
                     (days == 1 ? " day" : " days") + "; renew it before then");
}

std::vector<std::string> EnvironmentNames() {
  std::vector<std::string> names;
  // `environ` itself can be null, for instance after clearenv. Another thread must not change the
  // environment during this walk.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // The first '=' ends the name, so later ones belong to the value; an entry without any is
    // taken whole. The name is copied and does not depend on the environment afterwards.
    names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace pelorin
