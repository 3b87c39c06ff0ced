// Standard Webhooks signatures (standardwebhooks.com): a secret written as
// "whsec_" and the standard base64 of its key bytes, and a "v1," signature
// over "<id>.<timestamp>.<body>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sidecar {

// The key lengths Standard Webhooks receivers accept.
inline constexpr std::size_t kMinStandardKeyBytes = 24;
inline constexpr std::size_t kMaxStandardKeyBytes = 64;

// The key bytes of a secret in its "whsec_<base64>" form, or nothing when
// the text is not that form (no prefix, not padded standard base64, no key
// bytes at all).
std::optional<std::string> DecodeStandardSecret(std::string_view text);

// The value of the webhook-id header for `deliveryID`, printable ASCII
// whatever the id holds: receivers read header values as Latin-1, so raw
// UTF-8 would never verify there. Every byte outside "!" to "~", and "%"
// itself (so that two ids never share a header), is written as "%" and two
// upper-case hex digits; an id of printable ASCII without "%" or spaces is
// the header as it stands. The signature covers this form.
std::string StandardWebhookId(std::string_view deliveryID);

// The value of the webhook-signature header: "v1," and the standard base64 of
// HMAC-SHA256 over `id` "." `timestamp` "." `body`, once per key in `keys`,
// separated by single spaces. Empty when the crypto library fails.
std::string StandardSignatures(std::span<const std::string> keys, std::string_view id,
                               std::int64_t timestamp, std::string_view body);

}  // namespace sidecar
