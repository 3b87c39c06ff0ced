/*
 * Runs one configuration through a series of small functions that each return a Check, and gathers
 * the results into one list. CheckConfiguration parses the environment first; a refused
 * configuration ends the run once the variable names have been looked at, since the later checks
 * read the parsed config. The two network checks share one HTTP client and run only for URLs of
 * http or https form. Checks do not hand data to each other, so the cursor and the client
 * certificate are each loaded again where a request needs them. FormatCheck turns a finished Check
 * into its printed line.
 */
#include "plugins/pelorin/cmd/pelorin-check/checks.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <tuple>
#include <utility>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/http_client.h"
#include "plugins/internal/base/quote.h"
#include "plugins/internal/base/text.h"
#include "plugins/internal/sidecar/client_certificate.h"
#include "plugins/internal/sidecar/url_check.h"
#include "plugins/pelorin/cmd/pelorin/config_warnings.h"
#include "plugins/pelorin/cmd/pelorin/delivery_metrics.h"
#include "plugins/pelorin/cmd/pelorin/poll_loop.h"
#include "plugins/pelorin/cmd/pelorin/service_confinement.h"
#include "plugins/pelorin/internal/exporter/cursor_store.h"

namespace pelorin_check {
namespace {

// Longer than a peer on a busy network needs; shorter than an operator
// waits.
constexpr std::chrono::seconds kRequestTimeout{10};

constexpr const char* kFixVariable =
    "set that variable as the configuration table of README.md says (man 8 pelorin), in the "
    "environment the host starts the plugin with";

// Truncates to whole seconds: 1500 ms reads "1 s", and anything under a second reads "0 s".
std::string Seconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// "%g" keeps up to six significant digits and drops trailing zeros, so 0.5 reads "0.5" where
// std::to_string would give "0.500000".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// An empty list gives an empty string; both callers test for that first, because there it means a
// pass.
std::string JoinMessages(const std::vector<base::Error>& errors) {
  std::string out;
  for (const base::Error& e : errors) {
    if (!out.empty()) out += "; ";
    out += e.message();
  }
  return out;
}

// Cannot fail: it is called only with a configuration that parsed. It echoes the values a start
// would use, and leaves the token out of the printed line.
Check Configuration(const pelorin::config& cfg) {
  return {Verdict::kOk, "configuration",
          "taken: camera " + base::Quote(cfg.cameraID) + ", state directory " +
              pelorin::StateDirectory(cfg) + ", poll every " + Seconds(cfg.pollInterval) +
              ", a new cursor starts " + Seconds(cfg.lookback) + " back",
          ""};
}

Check Filter(const pelorin::config& cfg) {
  std::string labels;
  for (const std::string& label : cfg.labels) {
    if (!labels.empty()) labels += ", ";
    labels += base::Quote(label);
  }
  // Each choice needs its parentheses, because "+" binds tighter than "?:". With no labels, a
  // minimum of 0.5, no source and no snapshots this gives "every label, confidence at least 0.5,
  // every source, without snapshots".
  std::string result =
      (cfg.labels.empty() ? "every label" : "labels " + labels) + ", confidence at least " +
      Number(cfg.minimumConfidence) +
      (cfg.source.empty() ? ", every source" : ", source " + base::Quote(cfg.source)) +
      (cfg.includeSnapshot ? ", with snapshots" : ", without snapshots");
  const std::vector<base::Error> suspect = pelorin::SuspectLabels(cfg.labels);
  if (suspect.empty()) return {Verdict::kOk, "filter", std::move(result), ""};
  // A warning and not a failure, since a label that looks suspect may still be one the host really
  // uses. The filter is printed in front of the complaint so that both can be compared.
  return {Verdict::kWarn, "filter", result + "; " + JoinMessages(suspect),
          "separate labels with commas (LABELS=person,car), unless the host's label holds that "
          "text itself"};
}

// Called only when a certificate path is set. A file that does not load fails at once; otherwise
// the end date alone decides between pass, warning and failure.
Check ClientCertificate(const pelorin::config& cfg, std::int64_t nowSeconds) {
  base::Result<sidecar::ClientCertificate> cert =
      sidecar::LoadClientCertificate(cfg.webhookClientCertPath);
  if (!cert) {
    return {Verdict::kFail, "client certificate",
            "WEBHOOK_CLIENT_CERT must name a PEM file with a certificate and its private key: " +
                cert.error().message(),
            "point WEBHOOK_CLIENT_CERT at a file this user can read that holds both"};
  }
  const std::optional<base::Error> expiry =
      pelorin::CertificateExpiry(cert->notAfterSeconds, nowSeconds);
  if (!expiry) return {Verdict::kOk, "client certificate", cfg.webhookClientCertPath, ""};
  // CertificateExpiry gives one kind of message whether the end is near or past, so the verdict is
  // split here. The end second itself counts as expired: with notAfterSeconds at 1000, a now of
  // 1000 fails, while 999 only warns if a message came back.
  const bool expired = cert->notAfterSeconds <= nowSeconds;
  return {expired ? Verdict::kFail : Verdict::kWarn, "client certificate", expiry->message(),
          "put the renewed certificate and its key in the file"};
}

// "2026-12-18T12:00:00.123Z".
std::string UtcMs(std::int64_t ms) {
  // Rounds down for times before 1970 too, where plain division would round towards zero. For -1
  // ms this gives second -1, and the remainder below becomes 999, so the text ends in
  // "23:59:59.999Z" on the last day of 1969.
  const time_t t = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm tm{};
  // gmtime_r fails when the year does not fit its int field; the raw number is then shown in place
  // of a date.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(ms) + " ms after 1970";
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  // Continues at offset n, over the terminating null that strftime wrote. Adding 1000 before the
  // second "%" keeps the milliseconds in 0 to 999 for negative input.
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(((ms % 1000) + 1000) % 1000));
  return text;
}

// The state directory itself, or when missing its nearest existing parent,
// where the first save makes it: writable and searchable by this user.
Check WritableStateDirectory(const std::string& dir) {
  std::string existing = dir;
  struct stat st{};
  int err = 0;
  // Sets err to 0 or errno on each turn and climbs only while the path is missing. Any other error
  // stops the climb, since a parent would say nothing about it, and "/" and "." stop it because
  // there is nowhere further to go. If /var/lib exists but /var/lib/a/b and /var/lib/a do not,
  // existing ends as /var/lib.
  while ((err = ::stat(existing.c_str(), &st) == 0 ? 0 : errno) == ENOENT && existing != "/" &&
         existing != ".") {
    existing = pelorin::DirectoryOf(existing);
  }
  const std::string user = "user " + std::to_string(::geteuid());
  const std::string fix =
      "let the user the host runs the service as write there (chown or chmod), or pick another "
      "TESK_PLUGIN_STATE_DIR; run this check as that user";
  // Reached for errors other than a missing path, such as a regular file in the middle of it: with
  // /data a file, /data/state stops here with ENOTDIR, while /data itself passes stat and is
  // caught by the next test.
  if (err != 0) {
    return {Verdict::kFail, "state directory", existing + ": " + base::ErrnoError(err).message(),
            fix};
  }
  if (!S_ISDIR(st.st_mode)) {
    return {Verdict::kFail, "state directory", existing + " is no directory", fix};
  }
  // Creating an entry in a directory takes both write and search permission, so one without the
  // other is not enough.
  const bool writable = ::access(existing.c_str(), W_OK | X_OK) == 0;
  // Equal only if the loop never climbed, that is, if the state directory itself exists.
  if (existing == dir) {
    if (!writable) {
      return {Verdict::kFail, "state directory", dir + " is not writable by " + user, fix};
    }
    return {Verdict::kOk, "state directory", dir + " is writable by " + user, ""};
  }
  if (!writable) {
    return {Verdict::kFail, "state directory",
            dir + " is missing, and " + existing +
                ", where the first save would make it, is not writable by " + user,
            fix};
  }
  return {Verdict::kOk, "state directory",
          dir + " is missing; the first save makes it in " + existing + ", writable by " + user,
          ""};
}

// What a start would begin from: the stored cursor, or LOOKBACK_SECONDS
// before itself.
Check StartPosition(const pelorin::config& cfg, std::int64_t nowSeconds) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds));
  // Kept in a variable because the same value must go into the message, LoadCursor and the
  // NewCursor comparison below.
  const std::int64_t fresh_from = pelorin::initialFromMS(now, cfg.lookback);
  const std::string fresh = "a start begins LOOKBACK_SECONDS (" + Seconds(cfg.lookback) +
                            ") before itself, " + UtcMs(fresh_from) +
                            " if started now; a start that never delivers saves no position";
  struct stat st{};
  // No file yet is the normal state before a first delivery, so it passes. Other stat errors are
  // left for LoadCursor to report.
  if (::stat(cfg.cursorPath.c_str(), &st) != 0 && errno == ENOENT) {
    return {Verdict::kOk, "cursor", "no cursor.json yet: " + fresh, ""};
  }
  const base::Result<exporter::Cursor> cursor =
      exporter::LoadCursor(cfg.cursorPath, cfg.cameraID, cfg.source, fresh_from);
  if (!cursor) {
    return {Verdict::kFail, "cursor", "the service would stop with: " + cursor.error().message(),
            "see \"load cursor\" in docs/operations.md: fix its permissions, or move a damaged "
            "file away"};
  }
  // LoadCursor gives no error for a file bound to another camera or source; it hands back a fresh
  // cursor. That case is recognised by comparing with NewCursor built from the same arguments, so
  // a different fresh_from in either call would hide it.
  if (*cursor == exporter::NewCursor(cfg.cameraID, cfg.source, fresh_from)) {
    return {Verdict::kWarn, "cursor",
            cfg.cursorPath + " belongs to another camera or source, and is not used: " + fresh,
            "give each camera a state directory of its own"};
  }
  std::string where = "at " + UtcMs(cursor->FromMS);
  // A cursor may hold a time alone; the detection is named only when there is one.
  if (!cursor->AfterID.empty()) where += ", after detection " + base::Quote(cursor->AfterID);
  return {Verdict::kOk, "cursor",
          cfg.cursorPath + " holds camera " + base::Quote(cursor->Binding.CameraID) + ", " + where +
              "; a start goes on from there",
          ""};
}

// Called only when a metrics path is set. CheckMetricsPath does the judging and supplies the text
// of a failure.
Check MetricsFile(const pelorin::config& cfg) {
  if (base::Status place = pelorin::CheckMetricsPath(cfg.metricsPath); !place) {
    return {Verdict::kFail, "metrics file", place.error().message(),
            "name a file in a folder, such as the collector's folder and <camera>.prom"};
  }
  return {Verdict::kOk, "metrics file", cfg.metricsPath, ""};
}

// The two URLs as every pass checks them; the service starts with either
// malformed, and every poll then fails.
Check Urls(const pelorin::config& cfg) {
  std::string bad;
  // The tuples point at the config's strings and so copy nothing. Both must deduce to the same
  // type, or the braced list would not compile.
  for (const auto& [variable, url, pass_message] :
       {std::tuple{"TESK_BASE_URL", &cfg.teskBaseURL, "tesk_base_url must be http or https"},
        std::tuple{"WEBHOOK_URL", &cfg.webhookURL, "webhook_url must be http or https"}}) {
    // Goes on after a bad URL, so that two malformed ones are both named in the single line.
    if (sidecar::isHTTPURL(*url)) continue;
    if (!bad.empty()) bad += "; ";
    bad += std::string(variable) + " " + base::Quote(*url) +
           " is no http or https URL (every poll would fail with \"" + pass_message + "\")";
  }
  if (bad.empty()) return {Verdict::kOk, "urls", "both http or https", ""};
  return {Verdict::kFail, "urls", bad, "write it as http://host:port/path or https://..."};
}

// One page request as a start would make it, with the host's answer named
// by what to change. Nothing is saved.
Check Host(const pelorin::config& cfg, const exporter::Cursor& start,
           const base::HttpClient& client) {
  exporter::Exporter ex;
  ex.Client = &client;
  ex.TESKBaseURL = cfg.teskBaseURL;
  ex.TESKToken = cfg.teskToken;
  ex.CameraID = cfg.cameraID;
  ex.Source = cfg.source;
  // The deadline starts here, just before the request, so earlier checks do not use it up.
  const base::Context ctx = base::Context().WithTimeout(kRequestTimeout);
  base::Result<std::vector<exporter::Detection>> rows = ex.fetchDetections(ctx, start, 1);
  if (rows) {
    // An empty page passes as well: the host accepted the request, and only the wording differs.
    return {Verdict::kOk, "host",
            "answered a page request for camera " + base::Quote(cfg.cameraID) +
                (rows->empty() ? ": no detection after the start position yet"
                               : ": detections wait after the start position"),
            ""};
  }
  const std::string err = rows.error().message();
  std::string fix = "check that the host runs and that TESK_BASE_URL names its plugin API";
  // The status is read from the end of the error text, so these branches depend on fetchDetections
  // ending its message that way. Anything else, such as HTTP 500 or a refused connection, keeps
  // the general advice set above.
  if (err.ends_with("HTTP 401")) {
    fix = "TESK_API_TOKEN is not one the host accepts: give the plugin's token";
  } else if (err.ends_with("HTTP 403")) {
    fix = "the host does not grant CAMERA_ID to this token: check the camera's id and the grant";
  } else if (err.ends_with("HTTP 404")) {
    fix = "TESK_BASE_URL's path or CAMERA_ID names nothing on the host";
  }
  return {Verdict::kFail, "host", err, fix};
}

// The webhook reached as a delivery would reach it (name, connection, TLS
// and its trust, the client certificate), with one HEAD request, which no
// receiver takes for a delivery: any answer passes, whatever its status.
Check Webhook(const pelorin::config& cfg, const base::HttpClient& client) {
  // Stays empty when no certificate is set or the file does not load; the request is then sent
  // without one.
  std::string pem;
  if (!cfg.webhookClientCertPath.empty()) {
    base::Result<sidecar::ClientCertificate> cert =
        sidecar::LoadClientCertificate(cfg.webhookClientCertPath);
    if (cert) pem = std::move(cert->pem);  // a bad file is the certificate check's
  }
  base::HttpRequest request;
  request.method = "HEAD";
  request.url = cfg.webhookURL;
  request.context = base::Context().WithTimeout(kRequestTimeout);
  request.tls_client_pem = pem;
  base::Result<base::HttpResponse> answer = client.Do(std::move(request));
  if (!answer) {
    return {Verdict::kFail, "webhook", "no answer to a HEAD request: " + answer.error().message(),
            "check that the receiver runs at WEBHOOK_URL, that its name resolves, that its "
            "certificate is trusted (SSL_CERT_FILE, SSL_CERT_DIR) and, with WEBHOOK_CLIENT_CERT, "
            "that it accepts that certificate"};
  }
  // The body is not needed, only the status, which stays readable in the response.
  answer->body.Close();
  return {Verdict::kOk, "webhook",
          "answered a HEAD request (no delivery) with HTTP " + std::to_string(answer->status), ""};
}

// PELORIN_NO_CONFINEMENT as the service reads it: a value that is neither
// true nor false keeps the confinement on, with a WARN record at start.
std::optional<Check> ConfinementSwitch(const pelorin::EnvLookup& lookup) {
  // An unset variable, an empty one and one of blanks alone all end up empty, and then no
  // confinement line is printed.
  const std::string value(base::TrimSpace(lookup(pelorin::kNoConfinementVariable).value_or("")));
  if (value.empty()) return std::nullopt;
  const std::optional<bool> off = pelorin::ParseBool(value);
  if (!off) {
    return Check{Verdict::kWarn, "confinement",
                 std::string(pelorin::kNoConfinementVariable) +
                     " must be true or false; the service stays confined and says so at start",
                 "set it to 1 or 0, or remove it"};
  }
  // The variable switches confinement off, so a true value reads "off" and a false one "on".
  return Check{Verdict::kOk, "confinement",
               *off ? "off (" + std::string(pelorin::kNoConfinementVariable) + ")" : "on", ""};
}

}  // namespace

std::vector<Check> CheckConfiguration(const pelorin::EnvLookup& lookup,
                                      std::span<const std::string> names, std::int64_t nowSeconds) {
  std::vector<Check> checks;
  const base::Result<pelorin::config> cfg = pelorin::configFromEnv(lookup);
  if (cfg) {
    checks.push_back(Configuration(*cfg));
  } else {
    checks.push_back({Verdict::kFail, "configuration",
                      "refused as the service refuses it: " + cfg.error().message(), kFixVariable});
  }

  // Done even when the configuration was refused, because a misspelt name may be the very cause of
  // the refusal.
  const std::vector<base::Error> lookalikes = pelorin::LookalikeVariables(names);
  if (lookalikes.empty()) {
    checks.push_back(
        {Verdict::kOk, "variables", "no name that looks like one of the service's", ""});
  } else {
    checks.push_back({Verdict::kFail, "variables", JoinMessages(lookalikes),
                      "rename each to the name meant, or remove it"});
  }

  // Everything below dereferences cfg, which holds only an error after a refusal.
  if (!cfg) return checks;
  checks.push_back(Urls(*cfg));
  checks.push_back(Filter(*cfg));
  if (std::optional<Check> confinement = ConfinementSwitch(lookup)) {
    checks.push_back(std::move(*confinement));
  }
  checks.push_back(WritableStateDirectory(pelorin::StateDirectory(*cfg)));
  checks.push_back(StartPosition(*cfg, nowSeconds));
  // Shared by both requests, which run one after the other, so two silent peers can cost the
  // timeout twice.
  const base::HttpClient client(kRequestTimeout);
  // Urls has already reported a malformed URL; a request to it would only add a second failure for
  // the same cause.
  if (sidecar::isHTTPURL(cfg->teskBaseURL)) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds));
    const std::int64_t fresh_from = pelorin::initialFromMS(now, cfg->lookback);
    base::Result<exporter::Cursor> start =
        exporter::LoadCursor(cfg->cursorPath, cfg->cameraID, cfg->source, fresh_from);
    // A cursor that does not load was reported by StartPosition. The host is still asked, from the
    // position a new cursor would have.
    if (!start) start = exporter::NewCursor(cfg->cameraID, cfg->source, fresh_from);
    checks.push_back(Host(*cfg, *start, client));
  }
  if (sidecar::isHTTPURL(cfg->webhookURL)) checks.push_back(Webhook(*cfg, client));
  // Webhook passes over a certificate file that does not load, so this check is the one that
  // reports it.
  if (!cfg->webhookClientCertPath.empty()) checks.push_back(ClientCertificate(*cfg, nowSeconds));
  if (!cfg->metricsPath.empty()) checks.push_back(MetricsFile(*cfg));
  return checks;
}

// Verdicts are padded to four characters so that the names line up. The fix is added only to a
// warning or failure that has one, as in "warn  filter: ...; to do: ...".
std::string FormatCheck(const Check& check) {
  const char* verdict = check.verdict == Verdict::kOk     ? "ok  "
                        : check.verdict == Verdict::kWarn ? "warn"
                                                          : "FAIL";
  std::string line = std::string(verdict) + "  " + check.name + ": " + check.result;
  if (check.verdict != Verdict::kOk && !check.fix.empty()) line += "; to do: " + check.fix;
  return line;
}

}  // namespace pelorin_check
