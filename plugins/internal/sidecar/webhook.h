// Signed webhook delivery: one JSON document posted with the plugin and
// delivery identifiers in headers, signed with HMAC-SHA256 when a secret is set.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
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

// What one post came to, for counting: whether the request went out, and
// the status of the answer when one came (0 when none did).
struct DeliveryReport {
  bool sent = false;
  int status = 0;
};

// A plain value with no state of its own; PostJSON may run on several threads.
struct Webhook {
  const base::HttpClient* Client = nullptr;  // not owned; null: the default client
  std::string URL{};
  std::string Secret{};  // used byte for byte; empty: unsigned
  std::string PluginID{};
  // Standard Webhooks keys (decoded), the current one first; empty: no
  // webhook-id, webhook-timestamp and webhook-signature headers. With
  // several, the signature header holds one signature per key. Not owned.
  std::span<const std::string> StandardKeys{};
  // PEM text of a client certificate and its private key, presented when
  // the receiver asks for one; empty: none. Not owned.
  std::string_view ClientCertificatePEM{};

  // One attempt. No error when the webhook answered 2xx; otherwise
  // "webhook URL must be http or https", "plugin ID is required",
  // "delivery ID is required", "encode webhook payload: %w",
  // "build webhook request: %w", "post webhook: %w" or "post webhook: HTTP %d".
  // The URL is checked trimmed but sent as stored, so white space around it
  // fails at "build webhook request". Nothing is sent when a step before the
  // post fails.
  //
  // `scratch`, when given, holds the body: a caller that posts one document
  // after another keeps its room from one post to the next. `report`, when
  // given, tells whether the request went out and what status came back.
  //
  // With StandardKeys, webhook-id is StandardWebhookId(`deliveryID`) (the
  // same on every attempt) and webhook-timestamp the time of this attempt in
  // seconds.
  [[nodiscard]] base::Status PostEncoded(const base::Context& ctx, std::string_view deliveryID,
                                         const JsonEncode& encode, std::string* scratch = nullptr,
                                         DeliveryReport* report = nullptr) const;

  // `payload` is any type with a WriteJson(base::JsonWriter&, const T&) overload.
  template <typename T>
  [[nodiscard]] base::Status PostJSON(const base::Context& ctx, std::string_view deliveryID,
                                      const T& payload, std::string* scratch = nullptr,
                                      DeliveryReport* report = nullptr) const {
    return PostEncoded(
        ctx, deliveryID, [&payload](base::JsonWriter& w) { WriteJson(w, payload); }, scratch,
        report);
  }
};

}  // namespace sidecar
