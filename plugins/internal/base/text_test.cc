#include "plugins/internal/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(TextTrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\rcam-7\r\n", "cam-7"},
      {"  inner  space  ", "inner  space"},
      {"\u0085\u00a0x\u00a0\u0085", "x"},                    // NEL, no-break space
      {"\u3000person\u3000", "person"},                      // ideographic space (Zs)
      {"\u2028\u2029a\u1680\u2000\u200a\u202f\u205f", "a"},  // Zl, Zp and other Zs
      {"\u200bperson\u200b", "\u200bperson\u200b"},          // zero width space is not space
      {"\ufeffx", "\ufeffx"},                                // nor is a byte order mark
      {" \xff ", "\xff"},                                    // an invalid byte stops trimming
      {" \xe3\x80 ", "\xe3\x80"},                            // so does a truncated sequence
      {"\xe3\x80\x80", ""},                                  // the whole sequence is U+3000
      {"x\x80\x80\x80\x80 ", "x\x80\x80\x80\x80"},           // stray continuation bytes
      {" \xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},            // a 4-byte character is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << "input: " << c.in;
  }
}

TEST(TextToLower, UsesSimpleMappingPerCodePoint) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"Person CAR dog-1", "person car dog-1"},
      {"ÄBC", "äbc"},
      {"ΣΑΣ", "σασ"},  // simple mapping: no final sigma
      {"STRASSE ẞ", "strasse ß"},
      {"İ", "i"},       // simple mapping drops the dot (no combining mark)
      {"\u212a", "k"},  // Kelvin sign
      {"ǅ", "ǆ"},       // title case
      {"日本", "日本"},
      {"A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3"},  // invalid bytes kept as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.want) << "input: " << c.in;
  }
}

TEST(TextEqualFold, MatchesUnderSimpleCaseFolding) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"time_ms", "TIME_MS", true},
      {"Label", "lAbEl", true},
      {"label", "labels", false},
      {"label", "lab", false},
      {"time_ms", "time-ms", false},
      {"k", "\u212a", true},  // Kelvin sign folds to k
      {"K", "\u212a", true},
      {"s", "\u017f", true},  // long s folds to s
      {"ÄBC", "äbc", true},
      {"σ", "ς", true},  // final sigma
      {"Σ", "ς", true},
      {"ß", "ẞ", true},
      {"ss", "ß", false},          // no full folding
      {"\u03f4", "\u03d1", true},  // capital theta symbol and theta symbol
      {"i", "I", true},
      {"i", "İ", false},       // dotted capital I folds only to itself
      {"I", "ı", false},       // dotless small i folds only to itself
      {"\xff", "\xff", true},  // an invalid byte matches itself
      {"\xff", "\xfe", false},
      {"\xff", "\ufffd", false},
      {"a\xff", "A\xff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace base
