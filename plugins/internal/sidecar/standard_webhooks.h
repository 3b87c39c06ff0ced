// Standard Webhooks signatures (standardwebhooks.com): a secret written as
// "whsec_" and the standard base64 of its key bytes, and a "v1," signature
// over "<id>.<timestamp>.<body>".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sidecar {

// The key bytes of a secret in its "whsec_<base64>" form, or nothing when
// the text is not that form (no prefix, not padded standard base64, no key
// bytes at all).
std::optional<std::string> DecodeStandardSecret(std::string_view text);

// The value of the webhook-signature header: "v1," and the standard base64 of
// HMAC-SHA256 over `id` "." `timestamp` "." `body`, once per key in `keys`,
// separated by single spaces. Empty when the crypto library fails.
std::string StandardSignatures(std::span<const std::string> keys, std::string_view id,
                               std::int64_t timestamp, std::string_view body);

}  // namespace sidecar
