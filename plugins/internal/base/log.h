// The service's log: one text record per line on standard error.
//
//   time=2026-12-15T02:15:17.123Z level=WARN msg=poll err="post webhook: HTTP 503"
//
// Local time with milliseconds cut (not rounded), "Z" for UTC else +hh:mm.
// Values are quoted with backslash escapes when empty or when they hold a
// space, "=", a quote, a control or non-printable character, or bytes that
// are not valid UTF-8. Records of different threads never mix within a line.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "plugins/internal/base/error.h"

namespace base {

enum class LogLevel { kWarn, kError };

class Logger {
 public:
  // Writes to file descriptor `fd` (standard error by default).
  explicit Logger(int fd = 2) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One record with the single attribute err=<message of err>. Thread-safe.
  void Warn(std::string_view msg, const Error& err);
  void Fail(std::string_view msg, const Error& err);  // level=ERROR

 private:
  void Write(LogLevel level, std::string_view msg, const Error& err);
  int fd_;
  std::mutex mu_;
};

// The whole line of one record, line feed included.
std::string FormatLogLine(std::chrono::system_clock::time_point time, LogLevel level,
                          std::string_view msg, std::string_view err);
// RFC 3339 local time with exactly three fractional digits.
std::string FormatLogTime(std::chrono::system_clock::time_point time);
// `value` as written in a record: bare, or quoted with backslash escapes.
void AppendLogValue(std::string& out, std::string_view value);

}  // namespace base
