#include "plugins/internal/base/text.h"

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>

#include "plugins/internal/base/utf8.h"

namespace base {
namespace {

using Step = Utf8Step;

Step DecodeAt(std::string_view text, std::size_t i) { return DecodeUtf8(text, i); }

// The last step of a non-empty `text`, with its offset in `*start`. A last
// byte that does not end a valid sequence is an invalid step of its own.
Step DecodeLast(std::string_view text, std::size_t* start) {
  std::size_t end = text.size();
  std::size_t s = end - 1;
  // Walk back over at most three continuation bytes to a possible lead byte.
  std::size_t limit = end >= 4 ? end - 4 : 0;
  while (s > limit && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
  Step step = DecodeAt(text, s);
  if (step.cp < 0 || s + step.len != end) {
    *start = end - 1;
    return {-1, 1};
  }
  *start = s;
  return step;
}

// The simple case fold of `cp`: one representative of its case orbit. Dotted
// capital I and dotless small i fold only to themselves (no simple folding
// joins them with i and I).
std::int32_t Fold(std::int32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  if (cp == 0x130 || cp == 0x131) return cp;
  return utf8proc_tolower(utf8proc_toupper(cp));
}

}  // namespace

bool IsSpace(std::int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (cp < 0x100) return false;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Step step = DecodeAt(text, begin);
    if (step.cp < 0 || !IsSpace(step.cp)) break;
    begin += step.len;
  }
  text.remove_prefix(begin);
  while (!text.empty()) {
    std::size_t start = 0;
    Step step = DecodeLast(text, &start);
    if (step.cp < 0 || !IsSpace(step.cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Step step = DecodeAt(text, i);
    if (step.cp < 0) {
      out += text[i];
    } else if (step.cp < 0x80) {
      char c = text[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    } else {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(utf8proc_tolower(step.cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    i += step.len;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Step x = DecodeAt(a, i);
    Step y = DecodeAt(b, j);
    if (x.cp < 0 || y.cp < 0) {
      // Invalid bytes match only the same invalid byte.
      if (x.cp != y.cp || a[i] != b[j]) return false;
    } else if (x.cp != y.cp && Fold(x.cp) != Fold(y.cp)) {
      return false;
    }
    i += x.len;
    j += y.len;
  }
  return i == a.size() && j == b.size();
}

}  // namespace base
