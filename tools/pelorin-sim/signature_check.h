// Verification of a delivery's X-Tesk-Signature header, as a webhook
// receiver does it.
#pragma once

#include <optional>
#include <string_view>

namespace pelorin_sim {

enum class SignatureCheck {
  kOk,         // "sha256=" and the HMAC-SHA256 of the body under the secret
  kBad,        // present but not that
  kUnsigned,   // no header
  kUnchecked,  // a header, but no secret to check it with
};

// `header` is the X-Tesk-Signature value, absent when the request had none.
// HMAC-SHA256 comes from OpenSSL directly, independent of the service's own
// signing code, and the header is compared in constant time, so the
// answer's timing tells a forger nothing about how much of a guess was right.
SignatureCheck CheckSignature(std::string_view secret, std::string_view body,
                              std::optional<std::string_view> header);

std::string_view SignatureCheckName(SignatureCheck check);

}  // namespace pelorin_sim
