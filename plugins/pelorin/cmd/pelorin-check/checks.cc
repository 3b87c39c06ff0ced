#include "plugins/pelorin/cmd/pelorin-check/checks.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "plugins/internal/base/quote.h"
#include "plugins/internal/sidecar/client_certificate.h"
#include "plugins/pelorin/cmd/pelorin/config_warnings.h"
#include "plugins/pelorin/cmd/pelorin/delivery_metrics.h"

namespace pelorin_check {
namespace {

constexpr const char* kFixVariable =
    "set that variable as the configuration table of README.md says (man 8 pelorin), in the "
    "environment the host starts the plugin with";

std::string Seconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string JoinMessages(const std::vector<base::Error>& errors) {
  std::string out;
  for (const base::Error& e : errors) {
    if (!out.empty()) out += "; ";
    out += e.message();
  }
  return out;
}

Check Configuration(const pelorin::config& cfg) {
  std::string state_dir = cfg.cursorPath.substr(0, cfg.cursorPath.rfind('/'));
  if (state_dir.empty()) state_dir = "/";
  return {Verdict::kOk, "configuration",
          "taken: camera " + base::Quote(cfg.cameraID) + ", state directory " + state_dir +
              ", poll every " + Seconds(cfg.pollInterval) + ", a new cursor starts " +
              Seconds(cfg.lookback) + " back",
          ""};
}

Check Filter(const pelorin::config& cfg) {
  std::string labels;
  for (const std::string& label : cfg.labels) {
    if (!labels.empty()) labels += ", ";
    labels += base::Quote(label);
  }
  std::string result =
      (cfg.labels.empty() ? "every label" : "labels " + labels) + ", confidence at least " +
      Number(cfg.minimumConfidence) +
      (cfg.source.empty() ? ", every source" : ", source " + base::Quote(cfg.source)) +
      (cfg.includeSnapshot ? ", with snapshots" : ", without snapshots");
  const std::vector<base::Error> suspect = pelorin::SuspectLabels(cfg.labels);
  if (suspect.empty()) return {Verdict::kOk, "filter", std::move(result), ""};
  return {Verdict::kWarn, "filter", result + "; " + JoinMessages(suspect),
          "separate labels with commas (LABELS=person,car), unless the host's label holds that "
          "text itself"};
}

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
  const bool expired = cert->notAfterSeconds <= nowSeconds;
  return {expired ? Verdict::kFail : Verdict::kWarn, "client certificate", expiry->message(),
          "put the renewed certificate and its key in the file"};
}

Check MetricsFile(const pelorin::config& cfg) {
  if (base::Status place = pelorin::CheckMetricsPath(cfg.metricsPath); !place) {
    return {Verdict::kFail, "metrics file", place.error().message(),
            "name a file in a folder, such as the collector's folder and <camera>.prom"};
  }
  return {Verdict::kOk, "metrics file", cfg.metricsPath, ""};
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

  const std::vector<base::Error> lookalikes = pelorin::LookalikeVariables(names);
  if (lookalikes.empty()) {
    checks.push_back(
        {Verdict::kOk, "variables", "no name that looks like one of the service's", ""});
  } else {
    checks.push_back({Verdict::kFail, "variables", JoinMessages(lookalikes),
                      "rename each to the name meant, or remove it"});
  }

  if (!cfg) return checks;
  checks.push_back(Filter(*cfg));
  if (!cfg->webhookClientCertPath.empty()) checks.push_back(ClientCertificate(*cfg, nowSeconds));
  if (!cfg->metricsPath.empty()) checks.push_back(MetricsFile(*cfg));
  return checks;
}

std::string FormatCheck(const Check& check) {
  const char* verdict = check.verdict == Verdict::kOk     ? "ok  "
                        : check.verdict == Verdict::kWarn ? "warn"
                                                          : "FAIL";
  std::string line = std::string(verdict) + "  " + check.name + ": " + check.result;
  if (check.verdict != Verdict::kOk && !check.fix.empty()) line += "; to do: " + check.fix;
  return line;
}

}  // namespace pelorin_check
