// Host access: every request a plugin makes to the host goes through a
// Runtime, which adds the plugin's bearer token and reports heartbeats.
#pragma once

#include <string>
#include <string_view>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/error.h"
#include "plugins/internal/base/http_client.h"

namespace sidecar {

// A plain value with no state of its own; copy freely, use from any thread.
struct Runtime {
  const base::HttpClient* Client = nullptr;  // not owned; null: the default client
  std::string BaseURL{};                     // scheme, host, port, optional path and query
  std::string Token{};                       // sent trimmed; blank: no Authorization header

  // Sends `request` after setting "Authorization: Bearer <trimmed token>"
  // (replacing any earlier value) when the trimmed token is not empty. A
  // request to a loopback address never goes through a proxy, so the token
  // of a host on this machine never reaches one. Returns the response for any
  // status, or the client's error unchanged.
  [[nodiscard]] base::Result<base::HttpResponse> Do(base::HttpRequest request) const;

  // Posts {"ready":..,"health":"<trimmed health>"} to <base path>/api/plugin/heartbeat.
  // No error for a 2xx answer; otherwise "parse tesk_base_url: %w",
  // "encode heartbeat: %w", "build heartbeat request: %w",
  // "post heartbeat: %w" or "post heartbeat: HTTP %d".
  [[nodiscard]] base::Status Heartbeat(const base::Context& ctx, bool ready,
                                       std::string_view health) const;

  // Client when set, else the process-wide default client.
  const base::HttpClient& client() const;
};

}  // namespace sidecar
