#include "tools/pelorin-sim/signature_check.h"

#include <openssl/crypto.h>

#include <string>

#include "plugins/internal/sidecar/signature.h"

namespace pelorin_sim {

SignatureCheck CheckSignature(std::string_view secret, std::string_view body,
                              std::optional<std::string_view> header) {
  if (!header) return SignatureCheck::kUnsigned;
  if (secret.empty()) return SignatureCheck::kUnchecked;
  constexpr std::string_view kPrefix = "sha256=";
  const std::string want = sidecar::HmacSha256Hex(secret, body);
  if (want.empty() || !header->starts_with(kPrefix)) return SignatureCheck::kBad;
  const std::string_view got = header->substr(kPrefix.size());
  // The length is public (always 64), so only the digits need constant time.
  if (got.size() != want.size()) return SignatureCheck::kBad;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0 ? SignatureCheck::kOk
                                                                  : SignatureCheck::kBad;
}

std::string_view SignatureCheckName(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kOk:
      return "ok";
    case SignatureCheck::kBad:
      return "BAD";
    case SignatureCheck::kUnsigned:
      return "unsigned";
    case SignatureCheck::kUnchecked:
      return "unchecked";
  }
  return "?";
}

}  // namespace pelorin_sim
