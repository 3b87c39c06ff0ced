// Internal to the JSON reader: lets valid numbers that RapidJSON 1.1 refuses
// pass through it.
//
// RapidJSON stops the whole parse at a number whose integer part runs past
// about 308 digits or whose exponent passes 308 ("1e400", "0e400", a
// 400-digit integer), even where the number is skipped or is zero. The guard
// watches the text on its way to the parser and shortens such a number: from
// the digit that would trip the parser on, the token is blanked with spaces,
// so the parser reads a number it can hold and the document keeps its shape
// and its byte offsets. The reader then uses the original text instead of
// what the parser saw.
//
// A number token that a piece of the text cuts is withheld from the parser
// until it ends, so that the parser never reports a number whose original
// is not complete yet.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace base::json_internal {

class JsonNumberGuard {
 public:
  // The bytes to give the parser for the next bytes `in` of the text: `in`
  // itself when nothing changes, else a view of `out`, which it fills. With
  // `last`, `in` ends the text and nothing is withheld.
  std::string_view Pass(std::string_view in, bool last, std::string& out);

  // The original text of the document's number number `index` (counted from
  // 0 in the order of the text) when it was shortened; the guard forgets it.
  std::optional<std::string> TakeOriginal(std::size_t index);

 private:
  enum class State { kOutside, kString, kEscape, kNumber };
  enum class Part { kInteger, kFraction, kExponentSign, kExponent };

  // Reads one byte of a number token; false when it is none.
  bool ReadNumberByte(char c);
  // What the parser gets for the token just ended: its text, shortened
  // where it had to be.
  void AppendToken(std::string& out) const;
  // Notes the end of the token under way.
  void EndNumber();

  State state_ = State::kOutside;
  std::size_t numbers_ = 0;  // number tokens started so far

  // The number token under way.
  std::string token_;  // its text so far
  Part part_ = Part::kInteger;
  std::size_t integer_digits_ = 0;
  bool exponent_negative_ = false;
  int exponent_ = 0;  // value of a positive exponent, capped
  // Bytes of token_ from which on the parser gets spaces; npos: none.
  std::size_t shortened_at_ = std::string::npos;
  bool withheld_ = false;  // began in an earlier piece, which held none of it back

  struct Original {
    std::size_t index;
    std::string text;
  };
  std::deque<Original> originals_;  // of shortened numbers the reader has not taken yet
};

}  // namespace base::json_internal
