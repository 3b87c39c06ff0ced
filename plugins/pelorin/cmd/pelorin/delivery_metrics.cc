/*
 * Adds up what poll passes and heartbeats report and renders the totals as Prometheus text.
 * AddPass and AddHeartbeatFailure change the values under one mutex; Save copies them under that
 * mutex, then formats and writes outside it, so slow storage does not hold up the threads that
 * count. A second mutex puts saves in sequence and guards the record of what was last written, by
 * which Save skips a write that would change nothing.
 */
#include "plugins/pelorin/cmd/pelorin/delivery_metrics.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "plugins/internal/base/out_of_memory.h"
#include "plugins/internal/sidecar/state_file.h"

namespace pelorin {
namespace {

// Milliseconds as seconds with three decimals, as Prometheus takes times.
std::string Seconds(std::int64_t ms) {
  // Room to spare: 64 bits of milliseconds make at most 16 digits of seconds, plus a sign, a point
  // and three decimals.
  char text[32];
  const std::int64_t whole = ms / 1000;
  const std::int64_t frac = ms % 1000;
  if (frac == 0) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(whole));
  } else {
    // The padding keeps the leading zeros of the fraction: 1766025296042 leaves 42 and prints as
    // 1766025296.042, where an unpadded 42 would read as 420 ms.
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(whole),
                  static_cast<long long>(frac < 0 ? -frac : frac));
  }
  return text;
}

// A label value in the exposition format's escapes: backslash, quote, line feed.
std::string LabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// `labels` comes with its braces and its values already escaped. `help` is appended as it stands,
// so it must hold no line feed, which would end the HELP line early.
void Metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            const std::string& labels, const std::string& value) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  out.append(name).append(labels).append(" ").append(value).append("\n");
}

}  // namespace

std::string FormatMetrics(const MetricsValues& v, std::string_view camera) {
  const std::string labels = "{camera=\"" + LabelValue(camera) + "\"}";
  std::string out;
  out.reserve(2560);
  Metric(out, "pelorin_deliveries_accepted_total", "counter",
         "Detections the webhook accepted with a 2xx answer.", labels, std::to_string(v.accepted));
  Metric(out, "pelorin_deliveries_refused_total", "counter",
         "Deliveries the webhook answered with a status outside 2xx.", labels,
         std::to_string(v.refused));
  Metric(out, "pelorin_delivery_attempts_total", "counter",
         "Webhook posts sent, whatever came of them.", labels, std::to_string(v.attempts));
  Metric(out, "pelorin_last_accepted_delivery_timestamp_seconds", "gauge",
         "When the webhook last accepted a detection; 0 for not since the service started.", labels,
         Seconds(v.lastAcceptedMs));
  Metric(out, "pelorin_backlog_detections", "gauge",
         "Detections the last pass read but did not get accepted.", labels,
         std::to_string(v.backlog));
  Metric(out, "pelorin_heartbeat_failures_total", "counter", "Heartbeats the host did not accept.",
         labels, std::to_string(v.heartbeatFailures));
  Metric(out, "pelorin_start_time_seconds", "gauge", "When the service started.", labels,
         Seconds(v.startMs));
  Metric(out, "pelorin_feed_read_failures_total", "counter",
         "Detection page requests to the host that failed.", labels,
         std::to_string(v.feedReadFailures));
  Metric(out, "pelorin_feed_failing_since_timestamp_seconds", "gauge",
         "Since when every pass failed to read the host's feed; 0 while the last pass read it.",
         labels, Seconds(v.feedFailingSinceMs));
  Metric(out, "pelorin_oldest_waiting_detection_timestamp_seconds", "gauge",
         "Host time of the oldest detection waiting for delivery; 0 when none waits.", labels,
         Seconds(v.oldestWaitingMs));
  Metric(out, "pelorin_last_delivered_detection_timestamp_seconds", "gauge",
         "Host time of the last detection the webhook accepted; 0 for none since the start.",
         labels, Seconds(v.lastDeliveredMs));
  return out;
}

// Sets the start time without the lock, as no other thread can hold the object before its
// constructor ends.
deliveryMetrics::deliveryMetrics(std::string path, std::string camera, std::int64_t startMs)
    : path_(std::move(path)), camera_(std::move(camera)) {
  values_.startMs = startMs;
}

void deliveryMetrics::AddPass(const exporter::PassCounts& counts, std::int64_t nowMs) {
  const std::lock_guard lock(mu_);
  values_.accepted += counts.accepted;
  values_.refused += counts.refused;
  values_.attempts += counts.attempts;
  values_.backlog = counts.backlog;
  // Zero means that this pass accepted nothing, so the time of an earlier pass stands.
  if (counts.lastAcceptedMs != 0) values_.lastAcceptedMs = counts.lastAcceptedMs;
  if (counts.lastDeliveredMs != 0) values_.lastDeliveredMs = counts.lastDeliveredMs;
  if (counts.pageReadFailed) {
    ++values_.feedReadFailures;
    // Set by the first failure of a row alone: passes failing at 2000 and 3000 leave 2000 here.
    if (values_.feedFailingSinceMs == 0) values_.feedFailingSinceMs = nowMs;
    // The detection known as the oldest may be among those just accepted, and the unread page
    // cannot name the next one.
    if (counts.accepted > 0) values_.oldestWaitingMs = 0;
  } else {
    // One pass that read its page ends the row of failures, and its oldest waiting time replaces
    // the old one even when it is 0.
    values_.feedFailingSinceMs = 0;
    values_.oldestWaitingMs = counts.oldestWaitingMs;
  }
}

void deliveryMetrics::AddHeartbeatFailure() {
  const std::lock_guard lock(mu_);
  ++values_.heartbeatFailures;
}

MetricsValues deliveryMetrics::values() const {
  const std::lock_guard lock(mu_);
  return values_;
}

base::Status deliveryMetrics::Save() {
  // An allocation that fails here fails this save only; the next pass or
  // beat writes the file again.
  return base::FailOnOutOfMemory([&]() -> base::Status {
    const std::lock_guard saving(save_mu_);
    // Copied after save_mu_ is taken: a copy made before it could wait behind a newer save and
    // then put older values into the file.
    const MetricsValues now = values();
    // An empty optional equals no value, so nothing is skipped before a save has succeeded.
    if (written_ == now) return {};
    const std::string text = FormatMetrics(now, camera_);
    base::Status saved = sidecar::SaveTextAtomic(sidecar::RealFileSystem(), path_, "metrics", text,
                                                 kMetricsFileMode);
    // A failed save leaves the record as it was, so the next call tries again even if no value has
    // changed.
    if (saved) written_ = now;
    return saved;
  });
}

base::Status CheckMetricsPath(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a directory is refused too. If stat fails, for
  // whatever reason, the path passes.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::Fail("PELORIN_METRICS_FILE must name a file, not a directory");
  }
  return {};
}

}  // namespace pelorin
