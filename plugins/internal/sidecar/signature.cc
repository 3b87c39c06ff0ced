/*
 * Computes HMAC-SHA256 through OpenSSL in two ways: a one-shot call over a single buffer, written
 * out as hex, and a context fed piece by piece, returned as raw bytes. Both report a library
 * failure as an empty string, which no real MAC equals, so callers test for emptiness.
 */
#include "plugins/internal/sidecar/signature.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <climits>
#include <memory>

namespace sidecar {
namespace {

// An empty view may carry a null pointer, which HMAC does not take as a key.
const unsigned char kNoBytes[1] = {0};

const unsigned char* Bytes(std::string_view text) {
  return text.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(text.data());
}

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  // HMAC takes the key length as an int, so a longer key would not survive the cast below.
  if (key.size() > INT_MAX) return {};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), Bytes(key), static_cast<int>(key.size()), Bytes(data), data.size(), mac,
           &mac_len) == nullptr) {
    return {};
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{2} * mac_len);
  for (unsigned int i = 0; i < mac_len; ++i) {
    // High half first: the byte 0xb0 becomes "b0".
    hex.push_back(kHex[mac[i] >> 4]);
    hex.push_back(kHex[mac[i] & 0x0f]);
  }
  return hex;
}

std::string HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  const std::unique_ptr<EVP_MAC, MacFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // Declared after `hmac`, so it is freed first; a failed fetch leaves it null for the check
  // below.
  const std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(hmac ? EVP_MAC_CTX_new(hmac.get())
                                                              : nullptr);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), Bytes(key), key.size(), params) != 1) return {};
  // Pieces run together without a boundary: {"a", "bc"} and {"ab", "c"} give the same MAC, so
  // callers supply their own separators.
  for (std::string_view part : parts) {
    if (EVP_MAC_update(ctx.get(), Bytes(part), part.size()) != 1) return {};
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t mac_len = 0;
  if (EVP_MAC_final(ctx.get(), mac, &mac_len, sizeof mac) != 1) return {};
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
}

}  // namespace sidecar
