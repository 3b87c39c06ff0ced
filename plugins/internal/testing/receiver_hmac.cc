/*
 * Computes a keyed SHA-256 digest of the body with OpenSSL's one-call HMAC and spells its 32 bytes
 * as hexadecimal.
 */
#include "plugins/internal/testing/receiver_hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace testing_support {

std::string ReceiverHmacHex(const std::string& key, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, and both halves written: the byte 0x0a becomes "0a".
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 0xf];
  }
  return hex;
}

}  // namespace testing_support
