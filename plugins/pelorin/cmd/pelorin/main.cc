// pelorin: forwards one camera's detections from the host to a webhook.
// Configured only by the environment; logs to standard error; exits 0 after
// SIGINT or SIGTERM and 2 when the configuration or the cursor is unusable or
// the confinement cannot be set up.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "plugins/internal/base/http_client.h"
#include "plugins/internal/base/log.h"
#include "plugins/internal/base/out_of_memory.h"
#include "plugins/internal/base/signals.h"
#include "plugins/internal/sidecar/client_certificate.h"
#include "plugins/internal/sidecar/file_system.h"
#include "plugins/internal/sidecar/state_file.h"
#include "plugins/pelorin/cmd/pelorin/config.h"
#include "plugins/pelorin/cmd/pelorin/config_warnings.h"
#include "plugins/pelorin/cmd/pelorin/delivery_health.h"
#include "plugins/pelorin/cmd/pelorin/delivery_metrics.h"
#include "plugins/pelorin/cmd/pelorin/heartbeat_loop.h"
#include "plugins/pelorin/cmd/pelorin/poll_loop.h"
#include "plugins/pelorin/cmd/pelorin/service_confinement.h"
#include "plugins/pelorin/internal/exporter/cursor_store.h"
#include "plugins/pelorin/internal/exporter/exporter.h"

namespace {

constexpr std::chrono::seconds kRequestTimeout{20};
constexpr std::chrono::seconds kHeartbeatInterval{5};

exporter::Exporter ExporterFromConfig(const pelorin::config& cfg, const base::HttpClient& client,
                                      std::string clientPEM) {
  exporter::Exporter ex;
  ex.Client = &client;
  ex.TESKBaseURL = cfg.teskBaseURL;
  ex.TESKToken = cfg.teskToken;
  ex.WebhookURL = cfg.webhookURL;
  ex.WebhookSecret = cfg.webhookSecret;
  ex.StandardWebhookKeys = cfg.standardWebhookKeys;
  ex.WebhookClientPEM = std::move(clientPEM);
  ex.CameraID = cfg.cameraID;
  ex.Source = cfg.source;
  ex.Labels = cfg.labels;
  ex.MinimumConfidence = cfg.minimumConfidence;
  ex.IncludeSnapshot = cfg.includeSnapshot;
  return ex;  // PageSize and MaxPagesPerPoll stay 0: the defaults apply
}

std::int64_t SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main() {
  // Two threads, one of them waking every few seconds: one malloc arena
  // serves them without contention, and a second arena would keep free pages
  // of its own (about 25 KiB more private memory when idle).
  mallopt(M_ARENA_MAX, 1);
  base::Logger log;

  // Each start-up step fails as a value, a failed allocation inside it
  // included: the service then ends with status 2 and the step's ERROR
  // record, or goes on where the step's failure is harmless.
  base::Result<pelorin::config> cfg =
      base::FailOnOutOfMemory([] { return pelorin::configFromEnv(); });
  if (!cfg) {
    log.Fail("config", cfg.error());
    return 2;
  }

  // A directory cannot be replaced by a file: refused now, not at every save.
  if (!cfg->metricsPath.empty()) {
    if (base::Status place = pelorin::CheckMetricsPath(cfg->metricsPath); !place) {
      log.Fail("config", place.error());
      return 2;
    }
  }

  // Read before the confinement, which leaves the file unreadable.
  std::string client_pem;
  std::optional<base::Error> certificate_expiry;
  if (!cfg->webhookClientCertPath.empty()) {
    base::Result<sidecar::ClientCertificate> cert = base::FailOnOutOfMemory(
        [&] { return sidecar::LoadClientCertificate(cfg->webhookClientCertPath); });
    if (!cert) {
      log.Fail("config", base::Error("WEBHOOK_CLIENT_CERT must name a PEM file with a certificate "
                                     "and its private key: " +
                                     cert.error().message()));
      return 2;
    }
    client_pem = std::move(cert->pem);
    certificate_expiry = pelorin::CertificateExpiry(cert->notAfterSeconds, SecondsNow());
  }

  // Signs of a mistake in a configuration that was taken: one WARN record
  // each, and the start goes on. A sign that cannot be told for want of
  // memory is lost, and only that.
  (void)base::FailOnOutOfMemory([&]() -> base::Status {
    for (const base::Error& sign : pelorin::ConfigWarnings(*cfg, pelorin::EnvironmentNames())) {
      log.Warn("config", sign);
    }
    if (certificate_expiry) log.Warn("config", *certificate_expiry);
    return {};
  });

  // The metrics file's folder is made now: the confinement grants rights
  // only on folders that exist. Failing here shows in the first save.
  if (!cfg->metricsPath.empty()) {
    (void)sidecar::RealFileSystem().MakeDirs(pelorin::DirectoryOf(cfg->metricsPath), 0755);
  }

  // Before the first other thread (the signal waiter) starts: a Landlock
  // layer binds the thread that applies it and the threads it starts later.
  // Everything after this line (the client, the cursor, both threads) runs
  // confined.
  sidecar::Confinement confinement;
  if (!pelorin::ConfineService(*cfg, confinement, log)) return 2;

  std::stop_source stop;
  auto signals = base::FailOnOutOfMemory([&] { return base::SignalStop::Install(stop); });
  if (!signals) {
    log.Fail("signals", signals.error());
    return 2;
  }

  const base::HttpClient client(kRequestTimeout);
  const exporter::Exporter ex = ExporterFromConfig(*cfg, client, std::move(client_pem));

  // A save killed before its rename leaves its temporary file; nothing else
  // ever removes it. Failing to is harmless: a leftover only takes space, and
  // a directory that cannot be read or written shows in the load or the next
  // save.
  (void)base::FailOnOutOfMemory([&] { return exporter::RemoveCursorLeftovers(cfg->cursorPath); });
  std::unique_ptr<pelorin::deliveryMetrics> metrics;
  if (!cfg->metricsPath.empty()) {
    (void)base::FailOnOutOfMemory(
        [&] { return sidecar::RemoveLeftoverTextTemporaries(cfg->metricsPath, "metrics"); });
    const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    metrics = std::make_unique<pelorin::deliveryMetrics>(cfg->metricsPath, cfg->cameraID,
                                                         started.count());
  }

  base::Result<exporter::Cursor> cursor = base::FailOnOutOfMemory(
      [&] { return pelorin::LoadStartCursor(*cfg, std::chrono::system_clock::now()); });
  if (!cursor) {
    log.Fail("load cursor", cursor.error());
    return 2;
  }

  pelorin::deliveryHealth health;
  std::thread heartbeat([&] {
    pelorin::runHeartbeatLoop(stop.get_token(), log, ex, health, kHeartbeatInterval, metrics.get());
  });

  const base::Status loop = pelorin::RunPollLoop(stop.get_token(), log, ex, *cfg, health,
                                                 std::move(*cursor), confinement, metrics.get());
  // The narrowing after the first save reached only some threads: the
  // service stops as at a signal, its progress saved, and says why.
  if (!loop) log.Fail("confine", loop.error());

  // A further signal now ends the process at once; the heartbeat thread sees
  // the fired stop and returns without logging its cut-off beat.
  (*signals)->Release();
  heartbeat.join();
  return loop ? 0 : 2;
}
