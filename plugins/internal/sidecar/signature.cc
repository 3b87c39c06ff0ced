#include "plugins/internal/sidecar/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

namespace sidecar {

std::string HmacSha256(std::string_view key, std::string_view data) {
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
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  const std::string mac = HmacSha256(key, data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{2} * mac.size());
  for (char c : mac) {
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

}  // namespace sidecar
