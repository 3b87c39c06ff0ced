/*
 * Byte-level helpers for the fuzz targets, with Utf8Length as the one place that decides what
 * well-formed UTF-8 is. IsUtf8 and ReplaceInvalidUtf8 walk a text by the lengths it returns and
 * treat 0 as an invalid byte. Utf8Decode relies on such a length and checks nothing itself.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// The fields are views into `data`, so they are valid only as long as it is. Empty input gives no
// fields, not one empty field.
std::vector<std::string_view> SplitFields(const std::uint8_t* data, std::size_t size,
                                          std::size_t count) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  if (size == 0 || count == 0) return fields;
  // Stops one short of `count` to leave room for the remainder: "a\0b\0c" with a count of 2 gives
  // "a" and "b\0c".
  while (fields.size() + 1 < count) {
    std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    fields.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  fields.push_back(rest);
  return fields;
}

std::size_t Utf8Length(std::string_view s) {
  if (s.empty()) return 0;
  auto at = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = at(0);
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // Below 0xA0 the code point would fit in two bytes; after 0xED, a second byte above 0x9F would
    // make a surrogate. 0xF0 and 0xF4 likewise exclude overlong forms and values past U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would run past the end of a cut sequence.
  if (s.size() < len) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return len;
}

std::uint32_t Utf8Decode(std::string_view s, std::size_t len) {
  auto b = static_cast<unsigned char>(s[0]);
  if (len == 1) return b;
  // The shift keeps the lead byte's payload bits: E2 82 AC with `len` 3 masks with 0x0F, giving 2,
  // then 0x82, then 0x20AC.
  std::uint32_t cp = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// `cp` is not checked: a surrogate is encoded like any other value.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsUtf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = Utf8Length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t n = Utf8Length(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so E2 82 41 becomes two U+FFFD and then "A".
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string Show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // A backslash is escaped too, so that a literal "\x41" in the input cannot be mistaken for an
    // escaped byte.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "\nFUZZ CHECK FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
