#include "plugins/internal/base/json_number_guard.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace base::json_internal {
namespace {

// RapidJSON fails once an integer part reaches about 308 digits or a
// positive exponent passes 308; a token is shortened well before either.
constexpr std::size_t kMaxIntegerDigits = 300;
constexpr int kMaxExponent = 300;

// Bytes of a string looked at one by one before its end is searched with
// memchr, whose set-up costs more than a few bytes' loop.
constexpr std::size_t kShortString = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNumberByte(char c) {
  return IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

}  // namespace

bool JsonNumberGuard::ReadNumberByte(char c) {
  if (!IsNumberByte(c)) return false;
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
  if (trips && shortened_at_ == std::string::npos) shortened_at_ = token_.size();
  token_ += c;
  return true;
}

void JsonNumberGuard::AppendToken(std::string& out) const {
  if (shortened_at_ == std::string::npos) {
    out += token_;
    return;
  }
  out.append(token_, 0, shortened_at_);
  out.append(token_.size() - shortened_at_, ' ');
}

void JsonNumberGuard::EndNumber() {
  if (shortened_at_ != std::string::npos) {
    originals_.push_back({numbers_ - 1, std::move(token_)});
  }
  token_.clear();
  withheld_ = false;
  state_ = State::kOutside;
}

std::string_view JsonNumberGuard::Pass(std::string_view in, bool last, std::string& out) {
  bool rewritten = false;
  std::size_t copied = 0;       // bytes of `in` already given, as they are or in `out`
  std::size_t token_start = 0;  // where in `in` the token under way began (0: before `in`)
  // Gives what comes before the token under way, then the token as the
  // parser must read it; the token ends at `end`.
  auto give_token = [&](std::size_t end) {
    if (withheld_ || shortened_at_ != std::string::npos) {
      if (!rewritten) out.clear();
      rewritten = true;
      out.append(in.substr(copied, token_start - copied));
      AppendToken(out);
      copied = end;
    }
    EndNumber();
  };

  std::size_t quote = std::string_view::npos;  // the next '"' at or after i, once looked for
  std::size_t i = 0;
  while (i < in.size()) {
    switch (state_) {
      case State::kString: {
        // Nothing inside a string but its end and its escapes matters. Most
        // strings are short and end within a few bytes; in a long one two
        // memchr scans are far quicker than one search for either byte,
        // and the next quote is looked for again only once it is passed.
        const std::size_t near_end = std::min(in.size(), i + kShortString);
        while (i < near_end && in[i] != '"' && in[i] != '\\') ++i;
        if (i == near_end && i < in.size()) {
          if (quote == std::string_view::npos || quote < i) {
            const void* found = std::memchr(in.data() + i, '"', in.size() - i);
            quote = found != nullptr
                        ? static_cast<std::size_t>(static_cast<const char*>(found) - in.data())
                        : in.size();
          }
          const void* escape = std::memchr(in.data() + i, '\\', quote - i);
          i = escape != nullptr
                  ? static_cast<std::size_t>(static_cast<const char*>(escape) - in.data())
                  : quote;
        }
        if (i < in.size()) {
          state_ = in[i] == '"' ? State::kOutside : State::kEscape;
          ++i;
        }
        break;
      }
      case State::kEscape:
        state_ = State::kString;
        ++i;
        break;
      case State::kOutside: {
        const char c = in[i];
        if (c == '"') {
          state_ = State::kString;
        } else if (c == '-' || IsDigit(c)) {
          state_ = State::kNumber;
          part_ = Part::kInteger;
          integer_digits_ = 0;
          exponent_negative_ = false;
          exponent_ = 0;
          shortened_at_ = std::string::npos;
          token_start = i;
          ++numbers_;
          continue;  // c is the token's first byte
        }
        ++i;
        break;
      }
      case State::kNumber:
        if (ReadNumberByte(in[i])) {
          ++i;
        } else {
          give_token(i);  // in[i] is read again, outside the token
        }
        break;
    }
  }
  if (state_ == State::kNumber) {
    if (last) {
      give_token(in.size());
    } else {
      // The rest of the token is still to come: hold back what of it is here.
      if (!rewritten) out.clear();
      rewritten = true;
      if (!withheld_) out.append(in.substr(copied, token_start - copied));
      withheld_ = true;
      copied = in.size();
    }
  }
  if (!rewritten) return in;
  out.append(in.substr(copied));
  return out;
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
