/*
 * Sorts a delivery's signature header into one of four verdicts and gives each verdict its printed
 * name. Only a delivery with both a header and a secret reaches the HMAC comparison.
 */
#include "tools/pelorin-sim/signature_check.h"

#include "testing/receiver_hmac.h"

namespace pelorin_sim {

SignatureCheck CheckSignature(std::string_view secret, std::string_view body,
                              std::optional<std::string_view> header) {
  // Tested before the secret, so a request without a header is kUnsigned even when no secret is
  // set.
  if (!header) return SignatureCheck::kUnsigned;
  if (secret.empty()) return SignatureCheck::kUnchecked;
  // OpenSSL's HMAC, not the service's signing code: "sig=ok" is an
  // independent receiver's verdict.
  return testing_support::SignatureMatches(secret, body, *header) ? SignatureCheck::kOk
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
  // Reached only by a value outside the enumerators.
  return "?";
}

}  // namespace pelorin_sim
