#include "plugins/internal/sidecar/webhook.h"

#include <boost/url/parse.hpp>
#include <chrono>
#include <string>

#include "plugins/internal/base/text.h"
#include "plugins/internal/sidecar/signature.h"
#include "plugins/internal/sidecar/standard_webhooks.h"

namespace sidecar {

base::Status Webhook::PostEncoded(const base::Context& ctx, std::string_view deliveryID,
                                  const JsonEncode& encode, std::string* scratch,
                                  DeliveryReport* report) const {
  if (!isHTTPURL(URL)) return base::Fail("webhook URL must be http or https");
  if (base::TrimSpace(PluginID).empty()) return base::Fail("plugin ID is required");
  if (base::TrimSpace(deliveryID).empty()) return base::Fail("delivery ID is required");

  std::string local;
  std::string& body = scratch != nullptr ? *scratch : local;
  body.clear();
  // A detection's document without a snapshot fits; one allocation instead
  // of a series of doublings (a snapshot's text reserves its own room).
  body.reserve(1024);
  base::JsonWriter w(body);
  encode(w);
  if (!w.status()) {
    return base::Fail(base::Error::Wrap("encode webhook payload", w.status().error()));
  }

  // The request goes to the URL exactly as stored. The check above looked at
  // the trimmed text, so text with white space around it is no valid target;
  // text without any already parsed there.
  if (base::TrimSpace(URL).size() != URL.size()) {
    auto target = boost::urls::parse_uri(URL);
    if (target.has_error()) {
      return base::Fail(base::Error::Wrap("build webhook request",
                                          base::Error("invalid URL: " + target.error().message())));
    }
  }

  base::HttpRequest request;
  request.method = "POST";
  request.url = URL;
  // Sent from `body` itself: the answer is closed before this returns.
  request.body_view = body;
  request.context = ctx;
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("X-TESK-Plugin", PluginID);
  request.headers.Set("X-TESK-Delivery-ID", deliveryID);
  if (!Secret.empty()) {
    std::string mac = HmacSha256Hex(Secret, body);
    // Never send a signature that does not cover the body.
    if (mac.empty()) return base::Fail("sign webhook payload: HMAC-SHA256 failed");
    request.headers.Set("X-TESK-Signature", "sha256=" + mac);
  }
  if (!StandardKeys.empty()) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::string id = StandardWebhookId(deliveryID);
    std::string signatures = StandardSignatures(StandardKeys, id, now, body);
    if (signatures.empty()) return base::Fail("sign webhook payload: HMAC-SHA256 failed");
    request.headers.Set("Webhook-Id", id);
    request.headers.Set("Webhook-Timestamp", std::to_string(now));
    request.headers.Set("Webhook-Signature", std::move(signatures));
  }
  request.tls_client_pem = ClientCertificatePEM;

  const base::HttpClient& client = Client != nullptr ? *Client : base::DefaultHttpClient();
  if (report != nullptr) *report = DeliveryReport{.sent = true};
  auto response = client.Do(std::move(request));
  if (!response) return base::Fail(base::Error::Wrap("post webhook", std::move(response).error()));
  // Judged by its status alone: the body is closed unread.
  response->body.Close();
  if (report != nullptr) report->status = response->status;
  if (response->status < 200 || response->status > 299) {
    return base::Fail("post webhook: HTTP " + std::to_string(response->status));
  }
  return {};
}

}  // namespace sidecar
