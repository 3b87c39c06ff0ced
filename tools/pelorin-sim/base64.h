// Standard base64 (RFC 4648, "+" and "/", padded) decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorin_sim {

// The bytes that `text` encodes, or nothing when it is not padded standard
// base64 (white space and line breaks included).
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace pelorin_sim
