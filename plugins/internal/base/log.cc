#include "plugins/internal/base/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdio>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one code point at the front of `s`. Returns its length in bytes, or
// 0 when the first byte does not start a valid UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF included).
size_t DecodeRune(std::string_view s, int32_t& rune) {
  utf8proc_int32_t r = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &r);
  if (n <= 0) return 0;
  rune = r;
  return static_cast<size_t>(n);
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space: every
// other space, control, format, private-use or unassigned code point is not.
bool IsPrint(int32_t rune) {
  if (rune == ' ') return true;
  utf8proc_category_t c = utf8proc_category(rune);
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

bool NeedsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (size_t i = 0; i < value.size();) {
    unsigned char b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7f) return true;
      ++i;
      continue;
    }
    int32_t rune = 0;
    size_t n = DecodeRune(value.substr(i), rune);
    // A literal U+FFFD is quoted too, so that it cannot pass for a repaired byte.
    if (n == 0 || rune == 0xFFFD || !IsPrint(rune)) return true;
    i += n;
  }
  return false;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void AppendQuoted(std::string& out, std::string_view value) {
  out += '"';
  for (size_t i = 0; i < value.size();) {
    unsigned char b = static_cast<unsigned char>(value[i]);
    int32_t rune = b;
    size_t n = 1;
    if (b >= 0x80) {
      n = DecodeRune(value.substr(i), rune);
      if (n == 0) {
        AppendHex(out, "\\x", b, 2);
        ++i;
        continue;
      }
    }
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (IsPrint(rune)) {
      out.append(value.substr(i, n));
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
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

const char* LevelName(LogLevel level) { return level == LogLevel::kWarn ? "WARN" : "ERROR"; }

}  // namespace

void AppendLogValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

std::string FormatLogTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Floor, not truncation toward zero, so that times before 1970 also cut
  // their milliseconds downward.
  auto ms = floor<milliseconds>(time).time_since_epoch().count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) {
    // Out of the range the C library can represent: fall back to UTC.
    gmtime_r(&t, &tm);
    tm.tm_gmtoff = 0;
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>(frac));
  std::string out(buf, static_cast<size_t>(n));
  if (tm.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    long offset_min = tm.tm_gmtoff / 60;  // seconds of an offset are not shown
    char sign = offset_min < 0 ? '-' : '+';
    if (offset_min < 0) offset_min = -offset_min;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset_min / 60, offset_min % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string FormatLogLine(std::chrono::system_clock::time_point time, LogLevel level,
                          std::string_view msg, std::string_view err) {
  std::string line = "time=";
  AppendLogValue(line, FormatLogTime(time));
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendLogValue(line, msg);
  line += " err=";
  AppendLogValue(line, err);
  line += '\n';
  return line;
}

void Logger::Warn(std::string_view msg, const Error& err) { Write(LogLevel::kWarn, msg, err); }
void Logger::Fail(std::string_view msg, const Error& err) { Write(LogLevel::kError, msg, err); }

void Logger::Write(LogLevel level, std::string_view msg, const Error& err) {
  std::string line = FormatLogLine(std::chrono::system_clock::now(), level, msg, err.message());
  std::lock_guard<std::mutex> lock(mu_);
  // One write(2) normally carries the whole line; the loop only finishes a
  // short write. A failing log has nowhere to report to, so errors end it.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace base
