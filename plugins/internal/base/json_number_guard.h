// Internal to the JSON reader: lets valid numbers that RapidJSON 1.1 refuses
// pass through it.
//
// RapidJSON stops the whole parse at a number whose integer part runs past
// about 308 digits or whose exponent passes 308 ("1e400", "0e400", a
// 400-digit integer), even where the number is skipped or is zero. The guard
// watches the text on its way to the parser and shortens such a number,
// from the digit that would trip it, by blanking the rest of the token, so
// the parser reads a number it can hold and the document's shape stays the
// same. The reader then uses the original text instead of what the parser
// saw.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::json_internal {

class JsonNumberGuard {
 public:
  // Byte ranges [first, second) of a scanned text to overwrite with spaces.
  using Blanks = std::vector<std::pair<std::size_t, std::size_t>>;

  // Reads the next bytes of the text as the parser will read them; sets
  // `blanks` to the ranges of them to blank.
  void Scan(std::string_view text, Blanks& blanks);

  // The original text of the document's number number `index` (counted from
  // 0 in the order of the text) when it was shortened; the guard forgets it.
  std::optional<std::string> TakeOriginal(std::size_t index);

 private:
  enum class State { kOutside, kString, kEscape, kNumber };
  enum class Part { kInteger, kFraction, kExponentSign, kExponent };

  // Ends the number under way, when there is one.
  void EndNumber();

  State state_ = State::kOutside;
  std::size_t numbers_ = 0;  // number tokens started so far
  // The number token under way.
  Part part_ = Part::kInteger;
  std::size_t integer_digits_ = 0;
  bool exponent_negative_ = false;
  int exponent_ = 0;          // value of a positive exponent, capped
  bool shortened_ = false;    // blanked from some digit on
  std::string token_;         // its text so far, while it is not shortened

  struct Original {
    std::size_t index;
    std::string text;
  };
  std::deque<Original> originals_;  // of shortened numbers the reader has not taken yet
};

}  // namespace base::json_internal
