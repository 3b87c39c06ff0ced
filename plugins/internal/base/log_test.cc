/*
 * Checks the log from its smallest part upward: the quoting of one value, the local time text, a
 * joined line, and finally a Logger writing to a real descriptor. Tests that depend on the time
 * zone use the LogTime fixture, because TZ belongs to the whole process and must be put back. The
 * Logger tests write into a Pipe whose thread reads all the while; Finish then closes the write
 * end and returns the collected bytes for comparison.
 */
#include "plugins/internal/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

// Views with a known length, so that the "nul\0x"sv case keeps the bytes from its NUL onward.
struct ValueCase {
  std::string_view value;
  std::string_view want;
};

TEST(LogValue, QuotesOnlyWhatNeedsIt) {
  const ValueCase cases[] = {
      // Bare values.
      {"poll", "poll"},
      {"load-cursor/2:ok", "load-cursor/2:ok"},
      {R"(a\b)", R"(a\b)"},  // a backslash alone does not force quotes
      {"caf\u00e9", "caf\u00e9"},
      {"\u65e5\u672c", "\u65e5\u672c"},
      {"e\u0301", "e\u0301"},        // combining mark
      {"\U0001F600", "\U0001F600"},  // symbol outside the BMP
      // ASCII that forces quotes.
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b c)", R"("a\\b c")"},
      {"line\nnext", R"("line\nnext")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {"\x01", R"("\x01")"},
      {"nul\0x"sv, R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"del\x7f", R"("del\x7f")"},
      // Non-ASCII white space and non-printable code points.
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u3000", R"("\u3000")"},
      {"\u2028", R"("\u2028")"},
      {"\u0085", R"("\u0085")"},                    // C1 control
      {"zero\u200bwidth", R"("zero\u200bwidth")"},  // format character
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\U000F0000", R"("\U000f0000")"},
      {"\U000E0001", R"("\U000e0001")"},
      // A literal replacement character is quoted but kept as it is.
      {"\ufffd", "\"\ufffd\""},
      // Bytes that are not valid UTF-8, each escaped on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"ok \xe2\x82 \u00e9", R"("ok \xe2\x82 )"
                             "\u00e9\""},
  };
  for (const ValueCase& c : cases) {
    std::string out = "k=";
    AppendLogValue(out, c.value);
    EXPECT_EQ(out, "k=" + std::string(c.want)) << "value: " << std::string(c.value);
  }
}

// Sets TZ for one test and puts the previous value back afterwards.
class LogTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied at once, since a later setenv may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not read TZ again by itself, so tzset makes the new zone take effect.
    tzset();
  }

 private:
  // No value means that TZ was not set at all; TearDown then removes it instead of setting it.
  std::optional<std::string> saved_;
};

// Compiles only where system_clock counts nanoseconds, because a time_point takes no duration that
// would lose precision. The cases with 999999999ns rely on that.
system_clock::time_point Utc(year_month_day day, nanoseconds time_of_day) {
  return system_clock::time_point(sys_days(day).time_since_epoch() + time_of_day);
}

TEST_F(LogTime, FormatsLocalTimeWithCutMilliseconds) {
  const auto t = Utc(2026y / 12 / 15, 2h + 15min + 17s + 123ms);
  struct Case {
    const char* tz;
    system_clock::time_point time;
    // POSIX zone strings give the offset to add to local time to reach UTC, so the sign is
    // reversed: "IST-5:30" prints +05:30, and "NST3:30" turns 02:15 into 22:45 of the day before.
    // The EST5EDT rule runs daylight time from March to November, hence -05:00 in December and
    // -04:00 in July. One nanosecond before 1970 must floor to .999 of the previous second;
    // truncation toward zero would print 1970.
    std::string_view want;
  } cases[] = {
      {"UTC0", t, "2026-12-15T02:15:17.123Z"},
      {"UTC0", t + 999us, "2026-12-15T02:15:17.123Z"},
      {"UTC0", Utc(2026y / 12 / 15, 59s + 999900us), "2026-12-15T00:00:59.999Z"},
      {"UTC0", Utc(2026y / 12 / 15, 59s + 999999999ns), "2026-12-15T00:00:59.999Z"},
      {"UTC0", Utc(2026y / 1 / 2, 3s), "2026-01-02T00:00:03.000Z"},
      {"UTC0", system_clock::time_point(-1ms), "1969-12-31T23:59:59.999Z"},
      {"UTC0", system_clock::time_point(-1ns), "1969-12-31T23:59:59.999Z"},
      {"IST-5:30", t, "2026-12-15T07:45:17.123+05:30"},
      {"IST-5:30", Utc(2026y / 12 / 31, 20h + 500ms), "2027-01-01T01:30:00.500+05:30"},
      {"NST3:30", t, "2026-12-14T22:45:17.123-03:30"},
      {"EST5EDT,M3.2.0,M11.1.0", t, "2026-12-14T21:15:17.123-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2026y / 7 / 1, 12h), "2026-07-01T08:00:00.000-04:00"},
      {"XXX-14", t, "2026-12-15T16:15:17.123+14:00"},
  };
  for (const Case& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(FormatLogTime(c.time), c.want) << "TZ=" << c.tz;
  }
}

TEST_F(LogTime, NamedZonesFromTheZoneDatabase) {
  // These names need installed zone files, unlike the POSIX strings above, so a machine without
  // them skips the test.
  if (access("/usr/share/zoneinfo/Asia/Kolkata", R_OK) != 0 ||
      access("/usr/share/zoneinfo/America/Sao_Paulo", R_OK) != 0) {
    GTEST_SKIP() << "no zone database";
  }
  const auto t = Utc(2026y / 12 / 15, 2h + 15min + 17s + 123ms);
  SetZone("Asia/Kolkata");
  EXPECT_EQ(FormatLogTime(t), "2026-12-15T07:45:17.123+05:30");
  SetZone("America/Sao_Paulo");
  EXPECT_EQ(FormatLogTime(t), "2026-12-14T23:15:17.123-03:00");
}

TEST_F(LogTime, FormatLogLineJoinsTheFields) {
  SetZone("UTC0");
  const auto t = Utc(2026y / 12 / 15, 2h + 15min + 17s + 123456us);
  EXPECT_EQ(FormatLogLine(t, LogLevel::kWarn, "poll", "post webhook: HTTP 503"),
            "time=2026-12-15T02:15:17.123Z level=WARN msg=poll err=\"post webhook: HTTP 503\"\n");
  // The line feed inside the error comes out as a backslash and "n", so the only real one is the
  // end of the record.
  EXPECT_EQ(FormatLogLine(t, LogLevel::kError, "load cursor", "bad\njson"),
            "time=2026-12-15T02:15:17.123Z level=ERROR msg=\"load cursor\" err=\"bad\\njson\"\n");
  EXPECT_EQ(FormatLogLine(t, LogLevel::kWarn, "", "x"),
            "time=2026-12-15T02:15:17.123Z level=WARN msg=\"\" err=x\n");
}

// A pipe whose read end is drained by a thread into `data`.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // Reading has to run beside the writers: a pipe holds a limited amount, and a writer would
    // block for good if nobody drained it. The thread starts after both descriptors are set and
    // keeps a pointer to this object, which its thread member and its destructor leave neither
    // copyable nor movable.
    reader_ = std::thread([this] {
      char buf[8192];
      for (;;) {
        ssize_t n = read(read_fd_, buf, sizeof buf);
        // Zero means that the write end is closed and the pipe is empty; a read error ends the
        // thread as well.
        if (n <= 0) return;
        data_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Pipe() {
    // The write end must close before the join, or the reader would wait forever for more data.
    // The read end closes last, once the thread no longer uses it. After Finish, the first two
    // steps do nothing.
    CloseWriter();
    if (reader_.joinable()) reader_.join();
    close(read_fd_);
  }
  int write_fd() const { return write_fd_; }
  // Closes the write end and returns everything that was written.
  std::string Finish() {
    CloseWriter();
    // Only the reader thread touches data_ until this join, so no lock is needed. A second call to
    // Finish would throw, as the thread is no longer joinable.
    reader_.join();
    return data_;
  }

 private:
  void CloseWriter() {
    if (write_fd_ >= 0) close(write_fd_);
    // Marks the end as closed, so a repeated call cannot close a descriptor number that has since
    // been reused.
    write_fd_ = -1;
  }
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string data_;
  std::thread reader_;
};

// True for "2026-12-15T02:15:17.123" followed by "Z" or an offset "+05:30".
bool LooksLikeLogTime(std::string_view t) {
  // In a shape, "d" stands for one digit and "s" for a sign; other characters must match exactly.
  // Only the form is tested, so month 99 would pass.
  auto matches = [](std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      bool ok = shape[i] == 'd'   ? text[i] >= '0' && text[i] <= '9'
                : shape[i] == 's' ? text[i] == '+' || text[i] == '-'
                                  : text[i] == shape[i];
      if (!ok) return false;
    }
    return true;
  };
  return matches(t, "dddd-dd-ddTdd:dd:dd.dddZ") || matches(t, "dddd-dd-ddTdd:dd:dd.dddsdd:dd");
}

TEST(Logger, WritesWholeRecordsToItsDescriptor) {
  Pipe pipe;
  {
    // Logger has no destructor of its own, so the descriptor stays open until Finish closes it.
    Logger log(pipe.write_fd());
    log.Warn("poll", Error::Wrap("post webhook", Error("HTTP 503")));
    log.Fail("config", Error("WEBHOOK_URL is required"));
  }
  std::string got = pipe.Finish();
  const std::string_view want[] = {
      " level=WARN msg=poll err=\"post webhook: HTTP 503\"",
      " level=ERROR msg=config err=\"WEBHOOK_URL is required\"",
  };
  std::string_view rest = got;
  for (std::string_view tail : want) {
    size_t end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos) << got;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    ASSERT_TRUE(line.starts_with("time=")) << line;
    size_t level = line.find(' ');
    // The time comes from the clock, so only its form can be checked. It holds no space, so the
    // first one ends it: a "Z" time has 24 characters, which puts the space at 29 and makes this
    // substr(5, 24).
    EXPECT_TRUE(LooksLikeLogTime(line.substr(5, level - 5))) << line;
    EXPECT_EQ(line.substr(level), tail);
  }
  EXPECT_EQ(rest, "");
}

TEST(Logger, ConcurrentRecordsNeverMixWithinALine) {
  // Lines longer than the pipe's atomic write size, so that only the
  // logger's own serialisation keeps them whole.
  const std::string a(10000, 'a');
  const std::string b(10000, 'b');
  constexpr int kRecords = 200;
  Pipe pipe;
  {
    Logger log(pipe.write_fd());
    std::thread ta([&] {
      for (int i = 0; i < kRecords; ++i) log.Warn("poll", Error(a));
    });
    std::thread tb([&] {
      for (int i = 0; i < kRecords; ++i) log.Warn("heartbeat", Error(b));
    });
    // Both writers must be done before Finish closes the descriptor under them.
    ta.join();
    tb.join();
  }
  std::string got = pipe.Finish();
  int lines_a = 0, lines_b = 0;
  size_t start = 0;
  while (start < got.size()) {
    size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string_view line(got.data() + start, end - start);
    size_t level = line.find(" level=WARN msg=");
    ASSERT_NE(level, std::string_view::npos);
    std::string_view rest = line.substr(level);
    // The whole tail is compared, so a single byte from the other thread's record fails the match.
    if (rest == " level=WARN msg=poll err=" + a) {
      ++lines_a;
    } else if (rest == " level=WARN msg=heartbeat err=" + b) {
      ++lines_b;
    } else {
      ADD_FAILURE() << "mixed line of " << line.size() << " bytes";
      return;
    }
    start = end + 1;
  }
  // Full counts show that no record was lost, which intact lines alone would not prove.
  EXPECT_EQ(lines_a, kRecords);
  EXPECT_EQ(lines_b, kRecords);
}

}  // namespace
}  // namespace base
