/*
 * Runs tables of inputs through the header-name, status-line and Content-Length functions and
 * compares each result with the expected one. EXPECT_EQ lets a loop go on after a mismatch, so one
 * run reports every failing row.
 */
#include "plugins/internal/base/http_syntax.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace base {
namespace {

// A digit uses up the capital due after a hyphen, so "1st" keeps its small s.
TEST(HttpSyntaxTest, CanonicalNames) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-TESK-PLUGIN", "X-Tesk-Plugin"},
      {"x-tesk-delivery-id", "X-Tesk-Delivery-Id"},
      {"authorization", "Authorization"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      {"x-1st-thing", "X-1st-Thing"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderName(c.in), c.want) << c.in;
}

TEST(HttpSyntaxTest, StatusCodes) {
  const struct {
    const char* line;
    // 0 means refused: in "HTTP/11 200" the second digit stands where a dot or space must be.
    int code;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/2 204", 204},
      {"HTTP/1.1 200\r\n", 200},
      {"HTTP/1.0 503 Busy", 503},
      {"HTTP/1.1 2x0 OK", 0},
      {"HTTP/1.1 20", 0},
      {"HTTP/1.1", 0},
      {"HTTP/1.1 1000 Odd", 0},
      {"HTTP/1.1 200 Tab\tinside\r\n", 200},
      {"HTTP/1.1 200 OK\r\x07; more\r\n", 0},
      {"HTTP/1.1 200 \x01", 0},
      {"HTTP/xyz 200\r\n", 0},
      {"HTTP/1.1.1 200", 0},
      {"HTTP/11 200", 0},
      {"HTTP/1.1  200", 0},
      {"HTTP 200", 0},
      {"HTTP/1. 200", 0},
      {"HTTP/1.1 200 OK\r\t\t\n", 0},
      {"HTTP/1.1 200 OK \t\r\n", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStatusCode(c.line), c.code) << c.line;
}

TEST(HttpSyntaxTest, ContentLengths) {
  const struct {
    const char* member;
    // nullopt is distinct from a length of 0. One past INT64_MAX overflows from_chars, and "12 "
    // leaves a space unread, so callers must trim first.
    std::optional<std::int64_t> length;
  } cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e3", std::nullopt},
      {"12 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseContentLength(c.member), c.length) << c.member;
}

}  // namespace
}  // namespace base
