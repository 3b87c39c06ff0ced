/*
 * Computes an HMAC-SHA256 as hex text and checks a signature header against it, by computing the
 * digits afresh from key and body and comparing the whole header, prefix included.
 */
#include "testing/receiver_hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace testing_support {

std::string ReceiverHmacHex(std::string_view key, std::string_view body) {
  // A key of no bytes still needs a valid pointer.
  static constexpr char kNoKey = 0;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac,
           &len) == nullptr) {
    // Empty stands for a failed HMAC; SignatureMatches then refuses the header.
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0x3a gives "3", then "a".
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 0xf];
  }
  return hex;
}

bool SignatureMatches(std::string_view key, std::string_view body, std::string_view header) {
  const std::string digits = ReceiverHmacHex(key, body);
  if (digits.empty()) return false;
  const std::string want = "sha256=" + digits;
  // CRYPTO_memcmp reads want.size() bytes from both sides, so the lengths must agree first.
  if (header.size() != want.size()) return false;
  return CRYPTO_memcmp(header.data(), want.data(), want.size()) == 0;
}

}  // namespace testing_support
