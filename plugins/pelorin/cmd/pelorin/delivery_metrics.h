// The metrics file: delivery counts and times in the Prometheus text format,
// replaced atomically whenever a value changed, for a textfile collector
// (node_exporter's) to read, so readable by all (it holds counts, no
// secret). The service itself opens no socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "plugins/internal/base/error.h"
#include "plugins/pelorin/internal/exporter/exporter.h"

namespace pelorin {

// The values the file shows. Times are milliseconds since the epoch; 0 for
// the last accepted delivery means none since the service started.
struct MetricsValues {
  std::int64_t accepted = 0;
  std::int64_t refused = 0;
  std::int64_t attempts = 0;
  std::int64_t lastAcceptedMs = 0;
  std::int64_t backlog = 0;
  std::int64_t heartbeatFailures = 0;
  std::int64_t startMs = 0;
  // The host's side. Each is a count or a time that changes only with what
  // it tells, so an idle service writes nothing; ages are for the reader
  // to take (time() - x).
  std::int64_t feedReadFailures = 0;
  std::int64_t feedFailingSinceMs = 0;  // when page reads began to fail; 0: the last pass read
  std::int64_t oldestWaitingMs = 0;     // host time of the oldest detection waiting; 0: none
  std::int64_t lastDeliveredMs = 0;     // host time of the last detection accepted; 0: none

  friend bool operator==(const MetricsValues&, const MetricsValues&) = default;
};

// The metrics file's bits (less the umask): a collector runs as a user of
// its own.
inline constexpr mode_t kMetricsFileMode = 0644;

// Refuses a metrics path that names an existing directory (a symbolic link
// to one included), with the message of a refused configuration. Anything
// else, a missing file included, is fine here: a save reports the rest.
[[nodiscard]] base::Status CheckMetricsPath(const std::string& path);

// The file's text: each metric with its HELP and TYPE lines, every sample
// labelled with the camera (so that the files of several services can lie
// in one collector folder).
std::string FormatMetrics(const MetricsValues& values, std::string_view camera);

// Shared by the poll loop and the heartbeat thread.
class deliveryMetrics {
 public:
  deliveryMetrics(std::string path, std::string camera, std::int64_t startMs);

  // Adds one pass's counts, ended at `nowMs`; its backlog replaces the last
  // one. The oldest waiting detection is kept through a pass that could not
  // read its page, unless that pass delivered some (then it is unknown: 0).
  void AddPass(const exporter::PassCounts& counts, std::int64_t nowMs);
  void AddHeartbeatFailure();

  // Replaces the file with the current values unless it already holds
  // them (a beat or an idle pass changes nothing, and a recorder's flash
  // wears with every write); the first save always writes. Saves do not
  // overlap, so the file never goes back to older values.
  [[nodiscard]] base::Status Save();

  MetricsValues values() const;

 private:
  const std::string path_;
  const std::string camera_;
  mutable std::mutex mu_;  // guards values_
  MetricsValues values_;
  std::mutex save_mu_;                    // one save at a time, taken before mu_
  std::optional<MetricsValues> written_;  // what the file holds; guarded by save_mu_
};

}  // namespace pelorin
