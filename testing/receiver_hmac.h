// HMAC-SHA256 as a webhook receiver computes it over the raw body, with
// OpenSSL directly, so that tests and the simulator check signatures
// independently of the kit that makes them.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// 64 lower-case hexadecimal digits.
std::string ReceiverHmacHex(std::string_view key, std::string_view body);

// True when `header` is exactly "sha256=" and ReceiverHmacHex(key, body). The
// digits are compared in constant time, so the time an answer takes tells a
// forger nothing about how much of a guess was right; only the length,
// which is public, ends the comparison early.
bool SignatureMatches(std::string_view key, std::string_view body, std::string_view header);

}  // namespace testing_support
