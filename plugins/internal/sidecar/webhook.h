// Signed webhook delivery: one JSON document posted with the plugin and
// delivery identifiers in headers, signed with HMAC-SHA256 when a secret is set.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/error.h"
#include "plugins/internal/base/http_client.h"
#include "plugins/internal/base/json_writer.h"
#include "plugins/internal/sidecar/url_check.h"

namespace sidecar {

// Writes one JSON value.
using JsonEncode = std::function<void(base::JsonWriter&)>;

// A plain value with no state of its own; PostJSON may run on several threads.
struct Webhook {
  const base::HttpClient* Client = nullptr;  // not owned; null: the default client
  std::string URL{};
  std::string Secret{};  // used byte for byte; empty: unsigned
  std::string PluginID{};

  // One attempt. No error when the webhook answered 2xx; otherwise
  // "webhook URL must be http or https", "plugin ID is required",
  // "delivery ID is required", "encode webhook payload: %w",
  // "build webhook request: %w", "post webhook: %w" or "post webhook: HTTP %d".
  // The URL is checked trimmed but sent as stored, so white space around it
  // fails at "build webhook request". Nothing is sent when a step before the
  // post fails.
  //
  // `scratch`, when given, holds the body: a caller that posts one document
  // after another keeps its room from one post to the next.
  [[nodiscard]] base::Status PostEncoded(const base::Context& ctx, std::string_view deliveryID,
                                         const JsonEncode& encode,
                                         std::string* scratch = nullptr) const;

  // `payload` is any type with a WriteJson(base::JsonWriter&, const T&) overload.
  template <typename T>
  [[nodiscard]] base::Status PostJSON(const base::Context& ctx, std::string_view deliveryID,
                                      const T& payload, std::string* scratch = nullptr) const {
    return PostEncoded(
        ctx, deliveryID, [&payload](base::JsonWriter& w) { WriteJson(w, payload); }, scratch);
  }
};

}  // namespace sidecar
