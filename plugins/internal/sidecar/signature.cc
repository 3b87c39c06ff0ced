#include "plugins/internal/sidecar/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

namespace sidecar {

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  // An empty view may carry a null pointer, which HMAC does not take as a key.
  static const unsigned char kNoBytes[1] = {0};
  const void* key_bytes = key.empty() ? kNoBytes : static_cast<const void*>(key.data());
  const unsigned char* data_bytes =
      data.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(data.data());

  if (key.size() > INT_MAX) return {};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), data_bytes, data.size(), mac,
           &mac_len) == nullptr) {
    return {};
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{2} * mac_len);
  for (unsigned int i = 0; i < mac_len; ++i) {
    hex.push_back(kHex[mac[i] >> 4]);
    hex.push_back(kHex[mac[i] & 0x0f]);
  }
  return hex;
}

}  // namespace sidecar
