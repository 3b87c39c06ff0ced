// Webhook signatures: HMAC-SHA256 written as lower-case hexadecimal.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace sidecar {

// The HMAC-SHA256 of `data` under `key` (both used byte for byte, either may
// be empty) as 64 lower-case hexadecimal digits. Empty only when the crypto
// library fails, which a working OpenSSL never does for keys below 2 GiB.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// The HMAC-SHA256 under `key` of `parts` one after the other, as its 32 raw
// bytes, read in place (a large body is not copied to be joined); empty when
// the crypto library fails.
std::string HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts);

}  // namespace sidecar
