#include "plugins/internal/base/json_writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "plugins/internal/base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two base64 characters of every 12-bit value, first character in the
// low byte, so that a little-endian store writes them in order.
constexpr std::array<std::uint16_t, 4096> kBase64Pairs = [] {
  std::array<std::uint16_t, 4096> t{};
  for (unsigned i = 0; i < 4096; ++i) {
    t[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kBase64[i >> 6]) |
                                      (static_cast<unsigned char>(kBase64[i & 63]) << 8));
  }
  return t;
}();

#if defined(__x86_64__)
// Twelve bytes to sixteen characters per step with SSSE3: spread each
// 3-byte group over a 32-bit lane, cut it into four 6-bit indices with two
// multiplications, and turn the indices into characters by adding the offset
// of their alphabet range. Reads 16 bytes per step, so it stops 4 bytes short
// of what it may read; returns how many input bytes it encoded.
__attribute__((target("ssse3"))) std::size_t EncodeBase64Ssse3(const unsigned char* p,
                                                               std::size_t n, char*& q) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, q += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i hi =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i lo =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i indices = _mm_or_si128(hi, lo);  // 0..63 in output order
    // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12.
    __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
    range = _mm_or_si128(
        range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), indices), _mm_set1_epi8(13)));
    const __m128i text = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), text);
  }
  return i;
}

bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

// Standard padded base64 of `n` bytes at `p` into `q`, which has room for
// (n + 2) / 3 * 4 characters; returns the end of the text. Snapshots of
// megabytes pass through here: the bulk goes through SSSE3 where the CPU has
// it, else six bytes at a time (one 8-byte load, four table look-ups, one
// 8-byte store); the rest three bytes at a time.
char* EncodeBase64(const unsigned char* p, std::size_t n, char* q) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (HasSsse3()) i = EncodeBase64Ssse3(p, n, q);
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 6, q += 8) {
      std::uint64_t x;
      std::memcpy(&x, p + i, 8);
      x = __builtin_bswap64(x);  // the first byte in the top bits
      const std::uint64_t out = std::uint64_t{kBase64Pairs[(x >> 52) & 0xFFF]} |
                                std::uint64_t{kBase64Pairs[(x >> 40) & 0xFFF]} << 16 |
                                std::uint64_t{kBase64Pairs[(x >> 28) & 0xFFF]} << 32 |
                                std::uint64_t{kBase64Pairs[(x >> 16) & 0xFFF]} << 48;
      std::memcpy(q, &out, 8);
    }
  }
  for (; i + 3 <= n; i += 3, q += 4) {
    const unsigned v = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8) | p[i + 2];
    q[0] = kBase64[v >> 18];
    q[1] = kBase64[(v >> 12) & 63];
    q[2] = kBase64[(v >> 6) & 63];
    q[3] = kBase64[v & 63];
  }
  if (const std::size_t rest = n - i; rest > 0) {
    unsigned v = unsigned{p[i]} << 16;
    if (rest == 2) v |= unsigned{p[i + 1]} << 8;
    q[0] = kBase64[v >> 18];
    q[1] = kBase64[(v >> 12) & 63];
    q[2] = rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    q[3] = '=';
    q += 4;
  }
  return q;
}

// True for the ASCII bytes that go into a JSON string unchanged.
bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(p + run, i - run); };
  while (i < n) {
    auto c = static_cast<unsigned char>(p[i]);
    if (IsPlain(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:  // other controls and < > &
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
      }
      run = ++i;
      continue;
    }
    const Utf8Step step = DecodeUtf8(text, i);
    const std::size_t len = step.cp < 0 ? 0 : step.len;
    if (len == 0) {
      flush();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in some script parsers.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += static_cast<unsigned char>(p[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

bool AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // The scientific form gives the shortest round-trip digits. The fixed form
  // is built from them: to_chars in fixed notation would spell out every
  // exact digit of a large value (123456789012345683968, not ...680000).
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);

  double mag = std::fabs(value);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    out.append(mantissa);
    // The exponent without leading zeros, its sign always shown: "1e-7", "1e+21".
    out += exp < 0 ? "e-" : "e+";
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, exp < 0 ? -exp : exp).ptr;
    out.append(digits, end);
    return true;
  }

  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char buf[32];  // the significant digits without the point (at most 17)
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') buf[count++] = c;
  }
  std::string_view digits(buf, count);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (auto point = static_cast<std::size_t>(exp) + 1; count <= point) {
    out += digits;
    out.append(point - count, '0');
  } else {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
  return true;
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
}

void JsonWriter::Base64String(std::string_view bytes) {
  // Room for whatever usually follows (closing brackets, a member or two),
  // so that a megabyte-long text is not copied again for its last bytes.
  constexpr std::size_t kTail = 256;
  BeforeValue();
  const std::size_t encoded = (bytes.size() + 2) / 3 * 4;
  const std::size_t start = out_.size();
  out_.reserve(start + encoded + 2 + kTail);
  out_.resize_and_overwrite(start + encoded + 2, [&](char* buf, std::size_t size) {
    char* q = buf + start;
    *q++ = '"';
    q = EncodeBase64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), q);
    *q = '"';
    return size;
  });
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Number(double value) {
  if (!std::isfinite(value)) {
    if (status_) {
      const char* text = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
      status_ = Fail(std::string("json: unsupported value: ") + text);
    }
    return;
  }
  BeforeValue();
  AppendJsonNumber(out_, value);
}

}  // namespace base
