/*
 * Turns arbitrary bytes into double-quoted, printable text. AppendQuoted decodes one code point at
 * a time and copies it raw if IsPrint accepts it, or else writes a backslash escape; Quote does
 * the same into a new string.
 */
#include "plugins/internal/base/quote.h"

#include <utf8proc.h>

#include <cstdint>

#include "plugins/internal/base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest `digits` hex digits, highest first: 0xa0 with four digits gives 00a0. Higher
// bits would be lost, so callers pick a width that fits.
void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

// Letters, marks, numbers, punctuation, symbols and the ASCII space: every
// other space, control, format, private-use or unassigned code point is not.
bool IsPrint(int32_t rune) {
  if (rune == ' ') return true;
  utf8proc_category_t c = utf8proc_category(rune);
  // utf8proc numbers these categories in one run, with unassigned below it and separators and
  // controls above.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

void AppendQuoted(std::string& out, std::string_view value) {
  out += '"';
  for (size_t i = 0; i < value.size();) {
    const Utf8Step step = DecodeUtf8(value, i);
    if (step.cp < 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(value[i]), 2);
      // Only one byte is skipped, so the next may start a valid sequence.
      ++i;
      continue;
    }
    const int32_t rune = step.cp;
    const size_t n = step.len;
    // Tested before IsPrint, which would let both through unescaped.
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (IsPrint(rune)) {
      out.append(value.substr(i, n));
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < ' ' || rune == 0x7f) {
            AppendHex(out, "\\x", static_cast<uint32_t>(rune), 2);
          } else if (rune < 0x10000) {
            AppendHex(out, "\\u", static_cast<uint32_t>(rune), 4);
          } else {
            AppendHex(out, "\\U", static_cast<uint32_t>(rune), 8);
          }
      }
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace base
