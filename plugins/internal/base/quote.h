// Double-quoted text with backslash escapes, as log values and error
// messages show outside text: \" \\ \a \b \f \n \r \t \v; other control
// bytes and bytes that are not valid UTF-8 as \xNN; other non-printable code
// points as \uNNNN or \UNNNNNNNN; printable characters as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view text);
void AppendQuoted(std::string& out, std::string_view value);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(std::int32_t rune);

}  // namespace base
