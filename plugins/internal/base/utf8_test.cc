/*
 * Checks the repair and the single-step decoder against hand-written byte sequences. Validity is
 * judged through the repair itself, so the acceptance table and the replacement table exercise the
 * same function, while the step test pins code points and lengths directly.
 */
#include "plugins/internal/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Valid text passes through the repair unchanged; anything else does not.
bool Valid(const std::string& text) {
  std::string out;
  AppendRepairedUtf8(out, text);
  // An invalid byte grows into the three bytes of U+FFFD, so a repaired text is longer than its
  // input and cannot compare equal.
  return out == text;
}

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii \x7f", true},
      {"ä日\U0001F600", true},
      {"\xef\xbf\xbd", true},      // U+FFFD itself
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\x80", false},  // lone continuation byte
      {"\xc3", false},  // truncated
      {"\xe2\x82", false},
      {"\xc0\xaf", false},  // overlong
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},         // surrogate U+D800
      {"\xf4\x90\x80\x80", false},     // beyond U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Valid(c.in), c.want) << "input: " << c.in;
  }
}

TEST(Utf8, DecodesOneStepAtATime) {
  // The text ends in a three-byte sequence cut short: its lead at 8 and its continuation at 9 each
  // come out as an invalid step of length 1.
  const std::string text = "a\xc3\xa4\xff\xf0\x9f\x98\x80\xe2\x82";
  const struct {
    std::size_t at;
    std::int32_t cp;
    std::size_t len;
  } steps[] = {{0, 'a', 1}, {1, 0xE4, 2}, {3, -1, 1}, {4, 0x1F600, 4}, {8, -1, 1}, {9, -1, 1}};
  for (const auto& s : steps) {
    const Utf8Step got = DecodeUtf8(text, s.at);
    EXPECT_EQ(got.cp, s.cp) << "at " << s.at;
    EXPECT_EQ(got.len, s.len) << "at " << s.at;
  }
}

TEST(Utf8, RepairReplacesEachInvalidByte) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"ok", "ok"},
      {"a\xff"
       "b",
       "a\ufffd"
       "b"},
      {"\xe2\x82", "\ufffd\ufffd"},
      {"\xed\xa0\x80x", "\ufffd\ufffd\ufffdx"},
      {"\xc3\xa4\xc3", "ä\ufffd"},
  };
  for (const auto& c : cases) {
    // The prefix shows that the repair appends and keeps what `out` already held.
    std::string out = "keep:";
    AppendRepairedUtf8(out, c.in);
    EXPECT_EQ(out, "keep:" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
