// Unicode text helpers for UTF-8 strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// `text` without leading and trailing Unicode white space (tab, LF, VT, FF,
// CR, space, U+0085, U+00A0 and the Z categories).
std::string_view TrimSpace(std::string_view text);

// True for a code point that TrimSpace removes.
bool IsSpace(std::int32_t cp);

// `text` with each code point replaced by its simple lower-case mapping.
// Bytes that are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view text);

// True when the two texts are equal under simple case folding, code point by
// code point (as JSON keys are matched to fields).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
