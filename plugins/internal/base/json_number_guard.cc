#include "plugins/internal/base/json_number_guard.h"

namespace base::json_internal {
namespace {

// RapidJSON fails once an integer part reaches about 308 digits or a
// positive exponent passes 308; a token is shortened well before either.
constexpr std::size_t kMaxIntegerDigits = 300;
constexpr int kMaxExponent = 300;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNumberByte(char c) {
  return IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

}  // namespace

void JsonNumberGuard::EndNumber() {
  state_ = State::kOutside;
  token_.clear();
}

void JsonNumberGuard::Scan(std::string_view text, Blanks& blanks) {
  blanks.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    switch (state_) {
      case State::kString: {
        // Nothing inside a string but its end and its escapes matters.
        const std::size_t stop = text.find_first_of("\"\\", i);
        if (stop == std::string_view::npos) return;
        state_ = text[stop] == '"' ? State::kOutside : State::kEscape;
        i = stop + 1;
        break;
      }
      case State::kEscape:
        state_ = State::kString;
        ++i;
        break;
      case State::kOutside: {
        const char c = text[i];
        if (c == '"') {
          state_ = State::kString;
        } else if (c == '-' || IsDigit(c)) {
          state_ = State::kNumber;
          part_ = Part::kInteger;
          integer_digits_ = 0;
          exponent_negative_ = false;
          exponent_ = 0;
          shortened_ = false;
          ++numbers_;
          continue;  // read c as the token's first byte
        }
        ++i;
        break;
      }
      case State::kNumber: {
        const char c = text[i];
        if (!IsNumberByte(c)) {
          EndNumber();
          continue;  // c is outside the number
        }
        bool trips = false;
        if (IsDigit(c)) {
          if (part_ == Part::kExponentSign) part_ = Part::kExponent;
          if (part_ == Part::kInteger) {
            trips = ++integer_digits_ > kMaxIntegerDigits;
          } else if (part_ == Part::kExponent && !exponent_negative_) {
            exponent_ = exponent_ * 10 + (c - '0');
            trips = exponent_ > kMaxExponent;
            if (trips) exponent_ = kMaxExponent + 1;  // no overflow, however long
          }
        } else if (c == '.' && part_ == Part::kInteger) {
          part_ = Part::kFraction;
        } else if ((c == 'e' || c == 'E') && (part_ == Part::kInteger || part_ == Part::kFraction)) {
          part_ = Part::kExponentSign;
        } else if (c == '-' && part_ == Part::kExponentSign) {
          exponent_negative_ = true;
        }
        if (trips && !shortened_) {
          shortened_ = true;
          originals_.push_back({numbers_ - 1, std::move(token_)});
          token_.clear();
        }
        if (shortened_) {
          if (!blanks.empty() && blanks.back().second == i) {
            ++blanks.back().second;
          } else {
            blanks.emplace_back(i, i + 1);
          }
          originals_.back().text += c;
        } else {
          token_ += c;
        }
        ++i;
        break;
      }
    }
  }
}

std::optional<std::string> JsonNumberGuard::TakeOriginal(std::size_t index) {
  // Entries of numbers the parser never reported (after a syntax error
  // ended its reading) are dropped on the way.
  while (!originals_.empty() && originals_.front().index < index) originals_.pop_front();
  if (originals_.empty() || originals_.front().index != index) return std::nullopt;
  std::string text = std::move(originals_.front().text);
  originals_.pop_front();
  return text;
}

}  // namespace base::json_internal
