#include "plugins/internal/base/http_chunked.h"

#include <algorithm>
#include <limits>

#include "plugins/internal/base/http_syntax.h"

namespace base {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control characters but tab: never part of an extension or a trailer.
bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

}  // namespace

bool ChunkedDecoder::Feed(std::string_view raw, std::string* out) {
  constexpr std::uint64_t kMostBeforeDigit = std::numeric_limits<std::int64_t>::max() >> 4;
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    switch (state_) {
      case State::kDone:
        return true;  // what follows the body is not the body's
      case State::kFailed:
        return false;
      case State::kSize:
        if (const int digit = HexValue(c); digit >= 0) {
          if (remaining_ > kMostBeforeDigit) return Fail();
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
          ++size_digits_;
          ++i;
          break;
        }
        if (size_digits_ == 0) return Fail();
        state_ = State::kAfterSize;
        break;
      case State::kAfterSize:
        if (c == ' ' || c == '\t') {
          ++i;
        } else if (c == ';') {
          state_ = State::kExtension;
          ++i;
        } else if (c == '\r') {
          state_ = State::kSizeLF;
          ++i;
        } else {
          return Fail();
        }
        break;
      case State::kExtension:
        if (c == '\r') {
          state_ = State::kSizeLF;
        } else if (IsControl(c)) {
          return Fail();
        }
        ++i;
        break;
      case State::kSizeLF:
        if (c != '\n') return Fail();
        ++i;
        state_ = remaining_ == 0 ? State::kTrailerLine : State::kData;
        break;
      case State::kData: {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, raw.size() - i));
        if (out != nullptr) out->append(raw.data() + i, n);
        remaining_ -= n;
        i += n;
        if (remaining_ == 0) state_ = State::kDataCR;
        break;
      }
      case State::kDataCR:
        if (c != '\r') return Fail();
        ++i;
        state_ = State::kDataLF;
        break;
      case State::kDataLF:
        if (c != '\n') return Fail();
        ++i;
        state_ = State::kSize;
        size_digits_ = 0;
        break;
      case State::kTrailerLine:
        if (c == '\r') {
          state_ = State::kTrailerLF;
        } else if (IsControl(c) || ++trailer_bytes_ > kTrailerLimit) {
          return Fail();
        } else {
          trailer_line_ += c;
        }
        ++i;
        break;
      case State::kTrailerLF:
        if (c != '\n') return Fail();
        ++i;
        if (trailer_line_.empty()) {
          state_ = State::kDone;
          break;
        }
        // A trailer is a header field: a token, a colon, a field value.
        if (const std::size_t colon = trailer_line_.find(':');
            colon == std::string::npos ||
            !IsHttpToken(std::string_view(trailer_line_).substr(0, colon)) ||
            !IsHttpFieldValue(std::string_view(trailer_line_).substr(colon + 1))) {
          return Fail();
        }
        trailer_line_.clear();
        state_ = State::kTrailerLine;
        break;
    }
  }
  return state_ != State::kFailed;
}

}  // namespace base
