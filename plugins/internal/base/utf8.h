// Walking UTF-8 text one code point at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// One code point of UTF-8 text and its length in bytes; a byte that does not
// start a valid sequence (overlong forms, surrogates and values above
// U+10FFFF included) is a step of its own with code point -1.
struct Utf8Step {
  std::int32_t cp;
  std::size_t len;
};

// The step at byte `at` of `text`. REQUIRES: at < text.size().
Utf8Step DecodeUtf8(std::string_view text, std::size_t at);

// Appends `text` to `out` with every invalid byte replaced by U+FFFD.
void AppendRepairedUtf8(std::string& out, std::string_view text);

}  // namespace base
