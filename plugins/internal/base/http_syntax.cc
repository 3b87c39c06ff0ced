#include "plugins/internal/base/http_syntax.h"

#include <charconv>

namespace base {
namespace {

// Header names are ASCII tokens; their case rules are ASCII's, not Unicode's.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool IsHttpToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsHttpFieldValue(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

bool SameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimFieldValue(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view WithoutLineEnd(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

int ParseStatusCode(std::string_view line) {
  line = WithoutLineEnd(line);
  // "HTTP/" and a version of one digit, or two around a dot. (libcurl reads
  // any other line that starts with "HTTP/" as a status 200.)
  const auto digit = [&line](std::size_t i) {
    return i < line.size() && line[i] >= '0' && line[i] <= '9';
  };
  if (!line.starts_with("HTTP/") || !digit(5)) return 0;
  const std::size_t space = line[6] == '.' && digit(7) ? 8 : 6;
  if (line.size() < space + 4 || line[space] != ' ') return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  // Three digits, and no more.
  if (line.size() > space + 4 &&
      std::string_view(" \r\n").find(line[space + 4]) == std::string_view::npos) {
    return 0;
  }
  // The reason phrase holds no control character but tab ("OK\r\x07..."
  // is not one line to every reader).
  if (!IsHttpFieldValue(TrimFieldValue(line.substr(space + 4)))) return 0;
  return code;
}

std::string_view StatusLineVersion(std::string_view line) { return line.substr(0, line.find(' ')); }

std::optional<std::int64_t> ParseContentLength(std::string_view member) {
  std::int64_t length = 0;
  const auto [stop, ec] = std::from_chars(member.data(), member.data() + member.size(), length);
  if (member.empty() || member.front() == '-' || ec != std::errc() ||
      stop != member.data() + member.size()) {
    return std::nullopt;
  }
  return length;
}

}  // namespace base
