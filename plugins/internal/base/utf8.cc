#include "plugins/internal/base/utf8.h"

#include <utf8proc.h>

namespace base {

Utf8Step DecodeUtf8(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return {byte, 1};
  utf8proc_int32_t cp = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                  static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

namespace {

// Bytes of `text` that are not part of a valid sequence.
std::size_t CountInvalid(std::string_view text) {
  std::size_t invalid = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = DecodeUtf8(text, i);
    if (step.cp < 0) ++invalid;
    i += step.len;
  }
  return invalid;
}

}  // namespace

void AppendRepairedUtf8(std::string& out, std::string_view text) {
  const std::size_t invalid = CountInvalid(text);
  if (invalid == 0) {
    out.append(text);
    return;
  }
  // Each invalid byte grows by two: room for the whole result at once.
  out.reserve(out.size() + text.size() + 2 * invalid);
  std::size_t done = 0;  // bytes of `text` already in `out`
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = DecodeUtf8(text, i);
    if (step.cp >= 0) {
      i += step.len;
      continue;
    }
    out.append(text.substr(done, i - done));
    out.append("\xEF\xBF\xBD");  // U+FFFD
    done = ++i;
  }
  out.append(text.substr(done));
}

}  // namespace base
