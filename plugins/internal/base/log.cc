#include "plugins/internal/base/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <new>

#include "plugins/internal/base/quote.h"
#include "plugins/internal/base/utf8.h"

namespace base {
namespace {

bool NeedsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (size_t i = 0; i < value.size();) {
    unsigned char b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7f) return true;
      ++i;
      continue;
    }
    const Utf8Step step = DecodeUtf8(value, i);
    // A literal U+FFFD is quoted too, so that it cannot pass for a repaired byte.
    if (step.cp < 0 || step.cp == 0xFFFD || !IsPrint(step.cp)) return true;
    i += step.len;
  }
  return false;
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
  struct tm tm{};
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
  std::string line;
  try {
    line = FormatLogLine(std::chrono::system_clock::now(), level, msg, err.message());
  } catch (const std::bad_alloc&) {
    return;  // a record that cannot be formatted is lost, like one that cannot be written
  }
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
