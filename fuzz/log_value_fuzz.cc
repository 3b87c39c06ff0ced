// Log values and whole log lines from any text. A value is written bare
// only when it is printable UTF-8 without a space, "=" or quote; otherwise
// it is a quoted string holding no raw control character, line separator
// or invalid byte, whose escapes read back to exactly the bytes given (as
// base::Quote's do for any text). A line is one line, and its msg and err
// read back to the texts given.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "plugins/internal/base/log.h"
#include "plugins/internal/base/quote.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Code points that must never stand raw in a record: C0 and C1 controls,
// DEL, and the line and paragraph separators.
bool Forbidden(std::uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Reads one value at the front of `in` (bare up to the next space, or one
// quoted string) and removes it. Returns nothing when it is malformed.
std::optional<std::string> ReadValue(std::string_view& in) {
  if (!in.starts_with('"')) {
    std::size_t end = in.find(' ');
    if (end == std::string_view::npos) end = in.find('\n');
    std::string value(in.substr(0, end));
    in.remove_prefix(value.size());
    return value;
  }
  std::string out;
  std::size_t i = 1;
  while (i < in.size()) {
    std::size_t n = fuzz::Utf8Length(in.substr(i));
    if (n == 0 || Forbidden(fuzz::Utf8Decode(in.substr(i), n))) return std::nullopt;
    char c = in[i];
    if (c == '"') {
      in.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out.append(in.substr(i, n));
      i += n;
      continue;
    }
    if (i + 1 >= in.size()) return std::nullopt;
    char e = in[i + 1];
    i += 2;
    int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits > 0) {
      if (i + static_cast<std::size_t>(digits) > in.size()) return std::nullopt;
      std::uint32_t v = 0;
      for (int k = 0; k < digits; ++k) {
        int d = HexDigit(in[i + static_cast<std::size_t>(k)]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      i += static_cast<std::size_t>(digits);
      if (e == 'x') {
        out += static_cast<char>(v);
      } else {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        fuzz::AppendUtf8(out, v);
      }
      continue;
    }
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quote
}

void CheckValue(std::string_view value) {
  std::string out;
  base::AppendLogValue(out, value);
  FUZZ_CHECK(fuzz::IsUtf8(out), "value is not UTF-8: " + fuzz::Show(out));
  if (!out.starts_with('"')) {
    FUZZ_CHECK(out == value, "a bare value changed: " + fuzz::Show(out));
    FUZZ_CHECK(!out.empty(), "an empty value is bare");
    for (std::string_view rest = out; !rest.empty();) {
      std::size_t n = fuzz::Utf8Length(rest);
      std::uint32_t cp = fuzz::Utf8Decode(rest, n);
      FUZZ_CHECK(
          !Forbidden(cp) && cp != ' ' && cp != '=' && cp != '"' && cp != 0xA0 && cp != 0xFFFD,
          "a bare value holds a character that needs quotes: " + fuzz::Show(out));
      rest.remove_prefix(n);
    }
    return;
  }
  std::string_view in = out;
  std::optional<std::string> back = ReadValue(in);
  FUZZ_CHECK(back.has_value() && in.empty(), "malformed quoted value: " + fuzz::Show(out));
  FUZZ_CHECK(*back == value,
             "quoted value reads back as " + fuzz::Show(*back) + " from " + fuzz::Show(out));
}

bool Digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// 2006-01-02T15:04:05.000 followed by Z or an offset +07:00.
bool TimeForm(std::string_view t) {
  if (t.size() != 24 && t.size() != 29) return false;
  if (!Digits(t, 0, 4) || t[4] != '-' || !Digits(t, 5, 2) || t[7] != '-' || !Digits(t, 8, 2) ||
      t[10] != 'T' || !Digits(t, 11, 2) || t[13] != ':' || !Digits(t, 14, 2) || t[16] != ':' ||
      !Digits(t, 17, 2) || t[19] != '.' || !Digits(t, 20, 3)) {
    return false;
  }
  if (t.size() == 24) return t[23] == 'Z';
  return (t[23] == '+' || t[23] == '-') && Digits(t, 24, 2) && t[26] == ':' && Digits(t, 27, 2);
}

void CheckLine(std::int64_t ns, std::string_view msg, std::string_view err) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns));
  std::string line = base::FormatLogLine(time, base::LogLevel::kWarn, msg, err);
  FUZZ_CHECK(line.ends_with('\n') && line.find('\n') == line.size() - 1,
             "not one line: " + fuzz::Show(line));
  std::string_view in = line;
  auto field = [&in](std::string_view key) {
    if (!in.starts_with(key)) return std::optional<std::string>();
    in.remove_prefix(key.size());
    return ReadValue(in);
  };
  std::optional<std::string> t = field("time=");
  FUZZ_CHECK(t && TimeForm(*t), "bad time in " + fuzz::Show(line));
  std::optional<std::string> level = field(" level=");
  FUZZ_CHECK(level == "WARN", "bad level in " + fuzz::Show(line));
  std::optional<std::string> m = field(" msg=");
  FUZZ_CHECK(m == msg, "msg does not read back from " + fuzz::Show(line));
  std::optional<std::string> e = field(" err=");
  FUZZ_CHECK(e == err, "err does not read back from " + fuzz::Show(line));
  FUZZ_CHECK(in == "\n", "text after err in " + fuzz::Show(line));
}

// base::Quote, which log values and error messages share, always quotes.
void CheckQuote(std::string_view text) {
  std::string quoted = base::Quote(text);
  FUZZ_CHECK(fuzz::IsUtf8(quoted) && quoted.starts_with('"'), "bad quote: " + fuzz::Show(quoted));
  std::string_view in = quoted;
  std::optional<std::string> back = ReadValue(in);
  FUZZ_CHECK(back.has_value() && in.empty() && *back == text,
             "quoted text does not read back: " + fuzz::Show(quoted));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckValue(text);
  CheckQuote(text);

  // A line: eight bytes of time in nanoseconds, then msg and err split at a NUL.
  std::int64_t ns = 0;
  if (size >= sizeof ns) {
    std::memcpy(&ns, data, sizeof ns);
    text.remove_prefix(sizeof ns);
  }
  std::size_t nul = text.find('\0');
  std::string_view msg = text.substr(0, nul);
  std::string_view err = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  CheckLine(ns, msg, err);
  return 0;
}
