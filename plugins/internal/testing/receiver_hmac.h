// HMAC-SHA256 as a webhook receiver computes it over the raw body, with
// OpenSSL directly, so tests check signatures independently of the kit.
#pragma once

#include <string>

namespace testing_support {

// 64 lower-case hexadecimal digits.
std::string ReceiverHmacHex(const std::string& key, const std::string& body);

}  // namespace testing_support
