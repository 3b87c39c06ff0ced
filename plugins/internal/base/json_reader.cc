#include "plugins/internal/base/json_reader.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "plugins/internal/base/json_number_guard.h"
#include "plugins/internal/base/text.h"
#include "plugins/internal/base/utf8.h"

namespace base {
namespace {

// Most bytes of the document's own text that an error message quotes, so
// that an endless token in a document makes no endless message (or log line).
constexpr std::size_t kExcerptBytes = 40;

// Bytes already read that stay at hand for an error's excerpt.
constexpr std::size_t kRecentBytes = 1024;

// `text` cut to kExcerptBytes at a character boundary, "..." marking a cut.
std::string Excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  std::size_t cut = kExcerptBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

// The value of the hex digit `c`, or -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What to do with the escape that starts at a backslash.
struct EscapeStep {
  enum Kind { kKeep, kReplace, kHold } kind;
  std::size_t len = 0;  // bytes it covers, for kKeep and kReplace
};

// Decides the escape at text[i] (a backslash). A high surrogate keeps its
// escape only before a low one; an unpaired surrogate is replaced (six
// bytes by six). kHold: the bytes that decide have not arrived yet.
EscapeStep DecideEscape(std::string_view text, std::size_t i, bool ended) {
  const std::size_t n = text.size();
  // The digit at `at`, -2 when not yet arrived, -1 when no hex digit.
  auto digit = [&](std::size_t at) -> int {
    if (at >= n) return ended ? -1 : -2;
    return HexDigit(text[at]);
  };
  // Four hex digits at `at`: their value, -1 when they are none, -2 when
  // that cannot be told yet.
  auto hex4 = [&](std::size_t at) -> int {
    int value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const int d = digit(k);
      if (d < 0) return d;
      value = value * 16 + d;
    }
    return value;
  };
  if (i + 1 >= n) return ended ? EscapeStep{EscapeStep::kKeep, 1} : EscapeStep{EscapeStep::kHold};
  if (text[i + 1] != 'u') return {EscapeStep::kKeep, 2};
  const int unit = hex4(i + 2);
  if (unit == -2) return {EscapeStep::kHold};
  // Not a surrogate, or no four hex digits (-1): the parser decides.
  if (unit < 0xD800 || unit > 0xDFFF) return {EscapeStep::kKeep, 2};
  if (unit <= 0xDBFF) {
    if (i + 7 >= n && !ended && (i + 6 >= n || text[i + 6] == '\\')) return {EscapeStep::kHold};
    if (i + 7 < n && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int low = hex4(i + 8);
      if (low == -2) return {EscapeStep::kHold};
      if (low >= 0xDC00 && low <= 0xDFFF) return {EscapeStep::kKeep, 12};
    }
  }
  return {EscapeStep::kReplace, 6};
}

// The first escape of text[from..] that must be replaced or waited for,
// reading escapes pairwise from every backslash ("\\u" stays literal);
// text.size() when there is none.
std::size_t FirstUnsettledEscape(std::string_view text, std::size_t from, bool ended) {
  std::size_t i = from;
  while (i < text.size()) {
    i = text.find('\\', i);
    if (i == std::string_view::npos) return text.size();
    const EscapeStep step = DecideEscape(text, i, ended);
    if (step.kind != EscapeStep::kKeep) return i;
    i += step.len;
  }
  return text.size();
}

// The text as the parser reads it, pulled from a JsonSource piece by piece.
//
// On the way, a \u escape of an unpaired surrogate becomes \ufffd, which the
// parser would refuse otherwise: one damaged text cannot make a whole
// document unreadable. A piece is handed on as soon as each of its escapes
// is decided, so a complete value never waits for later bytes, and as it
// came, without a copy, when none needs a change. Implements the input
// stream interface of RapidJSON's reader.
class JsonInput {
 public:
  using Ch = char;

  explicit JsonInput(const JsonSource& source) : source_(source) {}
  JsonInput(const JsonInput&) = delete;
  JsonInput& operator=(const JsonInput&) = delete;

  Ch Peek() {
    if (pos_ == view_.size() && !Fill()) return '\0';
    return view_[pos_];
  }
  Ch Take() {
    if (pos_ == view_.size() && !Fill()) return '\0';
    return view_[pos_++];
  }
  std::size_t Tell() const { return base_ + pos_; }

  // Writing is never asked of an input stream in the modes used here.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  // The original text of the document's number number `index`, when the
  // parser was given a shortened one.
  std::optional<std::string> TakeOriginalNumber(std::size_t index) {
    return guard_.TakeOriginal(index);
  }

  // The error of the source, once it failed.
  const std::optional<Error>& source_error() const { return source_error_; }
  // True when no byte is left to read, asking the source for more if need be.
  bool AtEnd() {
    if (pos_ < view_.size()) return false;
    return !Fill();
  }

  // True once the source has ended and every byte has been read.
  bool exhausted() const { return ended_ && pos_ == view_.size() && held_.empty(); }

  // Up to kExcerptBytes of the text from byte `offset`, when still at hand.
  std::string ExcerptAt(std::size_t offset) const {
    const std::size_t recent_base = base_ - recent_.size();
    if (offset < recent_base || offset > base_ + view_.size()) return std::string();
    std::string text;
    if (offset < base_) text = recent_.substr(offset - recent_base);
    const std::size_t from = offset > base_ ? offset - base_ : 0;
    text.append(view_.substr(from, 2 * kExcerptBytes));
    return Excerpt(text);
  }

  // Line and column (both from 1) of byte `offset`, counted as far as the
  // bytes are at hand: every line break read before the current piece
  // counts.
  std::pair<std::size_t, std::size_t> Position(std::size_t offset) const {
    std::size_t line = lines_;
    std::size_t column = column_;
    const std::size_t end = std::min(offset > base_ ? offset - base_ : 0, view_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (view_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return {line, column + 1};
  }

 private:
  // Moves on to the next decided bytes; false at the end of the text.
  bool Fill() {
    Retire();
    while (!ended_) {
      Result<std::string_view> piece = source_();
      if (!piece) {
        source_error_ = std::move(piece).error();
        ended_ = true;
      } else if (piece->empty()) {
        ended_ = true;
      } else if (held_.empty()) {
        Settle(*piece);
      } else {
        own_ = std::move(held_);
        held_.clear();
        own_.append(*piece);
        Settle(own_);
      }
      if (!view_.empty()) return true;
    }
    // The text ended: what the guard withheld is given now.
    if (held_.empty()) {
      Settle(std::string_view());
      return !view_.empty();
    }
    // The text ended: what was held is decided now.
    own_ = std::move(held_);
    held_.clear();
    Settle(own_);
    return !view_.empty();
  }

  // Hands on the decided start of `text`, repaired where needed and passed
  // through the number guard, and holds the rest back. `text` is either a
  // source piece or own_.
  void Settle(std::string_view text) {
    std::size_t i = FirstUnsettledEscape(text, 0, ended_);
    if (i < text.size() && DecideEscape(text, i, ended_).kind == EscapeStep::kReplace) {
      if (text.data() != own_.data()) {
        own_.assign(text);
        text = own_;
      }
      while (i < own_.size()) {
        const EscapeStep step = DecideEscape(own_, i, ended_);
        if (step.kind == EscapeStep::kHold) break;
        if (step.kind == EscapeStep::kReplace) own_.replace(i, 6, "\\ufffd");
        i = FirstUnsettledEscape(own_, i + step.len, ended_);
      }
      text = own_;
    }
    held_.assign(text.substr(i));
    view_ = guard_.Pass(text.substr(0, i), ended_ && held_.empty(), guarded_);
    pos_ = 0;
  }

  // Drops the bytes read, keeping a little of them for excerpts and
  // counting their line breaks.
  void Retire() {
    const std::string_view read = view_.substr(0, pos_);
    if (read.empty()) return;
    for (char c : read) {
      if (c == '\n') {
        ++lines_;
        column_ = 0;
      } else {
        ++column_;
      }
    }
    if (read.size() >= kRecentBytes) {
      recent_.assign(read.substr(read.size() - kRecentBytes));
    } else {
      recent_.append(read);
      if (recent_.size() > kRecentBytes) recent_.erase(0, recent_.size() - kRecentBytes);
    }
    base_ += read.size();
    view_ = {};
    pos_ = 0;
  }

  const JsonSource& source_;
  json_internal::JsonNumberGuard guard_;
  std::string guarded_;    // backs view_ when the guard changed or withheld bytes
  std::string_view view_;  // the decided bytes being read
  std::size_t pos_ = 0;    // next byte of view_ for the parser
  std::string own_;        // backs view_ when it had to be joined or repaired
  std::string held_;       // bytes waiting for more text to be decided
  std::size_t base_ = 0;   // offset of view_[0] in the text
  bool ended_ = false;
  std::optional<Error> source_error_;
  std::string recent_;      // the last bytes read before view_
  std::size_t lines_ = 1;   // line of view_[0]
  std::size_t column_ = 0;  // bytes before view_[0] on its line
};

const char* KindName(const JsonFields::Field& field) {
  switch (field.target.index()) {
    case 0:
      return "text";
    case 1:
      return "integer";
    case 2:
      return "number";
    case 3:
      return "boolean";
    default:
      return "object";
  }
}

// Enough for the records read here, so that describing one allocates once.
constexpr std::size_t kFieldsPerRecord = 16;

// The first field whose key is `key`, else the first whose key equals it
// without regard to case, else -1.
std::ptrdiff_t MatchField(const std::vector<JsonFields::Field>& fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<std::ptrdiff_t>(i);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (EqualFold(fields[i].key, key)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

bool IsIntegerText(std::string_view number) {
  return number.find_first_of(".eE") == std::string_view::npos;
}

// SAX handler that fills records as the parser reports values. It keeps its
// own stack of open records; values without a field are skipped by counting
// their nesting only. Implements the handler interface of RapidJSON's reader.
class RecordReader {
 public:
  enum class Top { kObject, kRecordArray };

  RecordReader(Top top, const JsonDescribe& describe, JsonInput& input)
      : top_(top), describe_(describe), input_(input) {}

  const std::string& error() const { return error_; }
  // The field the next value would fill, for messages about a number.
  std::string PendingFieldNote() const {
    if (skip_depth_ > 0) return std::string();
    Want w = Next();
    if (w.kind != Want::kField) return std::string();
    return " for field \"" + std::string(w.field->key) + "\"";
  }

  bool Null() {
    if (skip_depth_ > 0) return true;
    // A null element still stands for one record, which stays as made.
    if (Next().kind == Want::kElement) {
      JsonFields unused;
      describe_(unused);
      if (!unused.refusal().empty()) {
        error_ = unused.refusal();
        return false;
      }
    }
    return true;
  }

  bool Bool(bool value) {
    if (skip_depth_ > 0) return true;
    Want w = Next();
    if (w.kind == Want::kSkip) return true;
    if (w.kind == Want::kField) {
      if (auto* out = std::get_if<bool*>(&w.field->target)) {
        **out = value;
        return true;
      }
    }
    return TypeError("boolean", w);
  }

  // Numbers arrive as their text (kParseNumbersAsStringsFlag), so that an
  // integer field can refuse 1.0 and a message can quote what was written.
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    // Every number is counted, skipped ones too, to find a shortened one.
    const std::optional<std::string> original = input_.TakeOriginalNumber(numbers_++);
    if (skip_depth_ > 0) return true;
    Want w = Next();
    if (w.kind == Want::kSkip) return true;
    if (original) str = original->c_str();
    const std::string_view text =
        original ? std::string_view(*original) : std::string_view(str, length);
    if (w.kind == Want::kField) {
      if (auto* out = std::get_if<std::int64_t*>(&w.field->target)) {
        std::int64_t value = 0;
        if (IsIntegerText(text)) {
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
          if (ec == std::errc() && end == text.data() + text.size()) {
            **out = value;
            return true;
          }
        }
      } else if (auto* num = std::get_if<double*>(&w.field->target)) {
        // The text is NUL-terminated. strtod rounds correctly; an underflow
        // reads as zero (or a subnormal), an overflow fails.
        errno = 0;
        const double value = std::strtod(str, nullptr);
        if (errno == ERANGE && std::isinf(value)) {
          error_ = "number " + Excerpt(text) + " out of range" + PendingFieldNote();
          return false;
        }
        **num = value;
        return true;
      }
    }
    return TypeError("number " + Excerpt(text), w);
  }

  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (skip_depth_ > 0) return true;
    Want w = Next();
    if (w.kind == Want::kSkip) return true;
    if (w.kind == Want::kField) {
      if (auto* out = std::get_if<std::string*>(&w.field->target)) {
        (*out)->clear();
        AppendRepairedUtf8(**out, std::string_view(str, length));
        return true;
      }
    }
    return TypeError("string", w);
  }

  bool StartObject() {
    if (!Deeper()) return false;
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    Want w = Next();
    JsonFields fields;
    fields.Reserve(kFieldsPerRecord);
    switch (w.kind) {
      case Want::kSkip:
        skip_depth_ = 1;
        return true;
      case Want::kField: {
        auto* describe = std::get_if<JsonDescribe>(&w.field->target);
        if (!describe) return TypeError("object", w);
        (*describe)(fields);
        break;
      }
      case Want::kTopObject:
      case Want::kElement:
        describe_(fields);
        if (!fields.refusal().empty()) {
          error_ = fields.refusal();
          return false;
        }
        break;
      case Want::kTopArray:
        return TypeError("object", w);
    }
    frames_.push_back(Frame{std::move(fields), -1, false});
    return true;
  }

  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (skip_depth_ > 0) return true;
    Frame& frame = frames_.back();
    frame.pending = MatchField(frame.fields.fields(), std::string_view(str, length));
    return true;
  }

  bool EndObject(rapidjson::SizeType) { return Close(); }

  bool StartArray() {
    if (!Deeper()) return false;
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    Want w = Next();
    if (w.kind == Want::kSkip) {
      skip_depth_ = 1;
      return true;
    }
    if (w.kind != Want::kTopArray) return TypeError("array", w);
    frames_.push_back(Frame{JsonFields{}, -1, true});
    return true;
  }

  bool EndArray(rapidjson::SizeType) { return Close(); }

  // Never called with kParseNumbersAsStringsFlag; the interface needs them.
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(std::int64_t) { return true; }
  bool Uint64(std::uint64_t) { return true; }
  bool Double(double) { return true; }

 private:
  // What the next value is meant to fill.
  struct Want {
    enum Kind { kSkip, kField, kTopObject, kTopArray, kElement } kind;
    const JsonFields::Field* field = nullptr;  // for kField; valid until the next push
  };

  struct Frame {
    JsonFields fields;            // the open record's fields (not for a record array)
    std::ptrdiff_t pending = -1;  // the field of the last key, or -1 to skip its value
    bool record_array = false;
  };

  Want Next() const {
    if (frames_.empty()) return {top_ == Top::kObject ? Want::kTopObject : Want::kTopArray};
    const Frame& frame = frames_.back();
    if (frame.record_array) return {Want::kElement};
    if (frame.pending < 0) return {Want::kSkip};
    return {Want::kField, &frame.fields.fields()[static_cast<std::size_t>(frame.pending)]};
  }

  // The parser keeps a few bytes per open level; past kJsonMaxDepth levels
  // the text is refused rather than held.
  bool Deeper() {
    if (frames_.size() + skip_depth_ < kJsonMaxDepth) return true;
    error_ = "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
    return false;
  }

  bool Close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else if (!frames_.empty()) {
      frames_.pop_back();
    }
    return true;
  }

  bool TypeError(const std::string& what, const Want& w) {
    error_ = "cannot read " + what + " into ";
    switch (w.kind) {
      case Want::kField:
        error_ += KindName(*w.field);
        error_ += " field \"";
        error_ += w.field->key;
        error_ += '"';
        break;
      case Want::kTopArray:
        error_ += "array";
        break;
      default:
        error_ += "object";
        break;
    }
    return false;
  }

  Top top_;
  const JsonDescribe& describe_;  // the record at the top, or each new element
  JsonInput& input_;
  std::size_t numbers_ = 0;  // numbers reported so far
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;  // open arrays and objects of a skipped value
  std::string error_;
};

// What went wrong, in words, for a syntax error of the parser.
std::string Describe(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return "unexpected end of input";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "expected end of input after the value";
    case rapidjson::kParseErrorValueInvalid:
      return "invalid value";
    case rapidjson::kParseErrorObjectMissName:
      return "expected a string as object key";
    case rapidjson::kParseErrorObjectMissColon:
      return "expected ':' after object key";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected ',' or '}' in object";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected ',' or ']' in array";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid \\u escape in string";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid surrogate pair in string";
    case rapidjson::kParseErrorStringEscapeInvalid:
      return "invalid escape or control character in string";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "missing closing quote of string";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return "invalid encoding in string";
    case rapidjson::kParseErrorNumberTooBig:
      return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
      return "invalid number: no digit after '.'";
    case rapidjson::kParseErrorNumberMissExponent:
      return "invalid number: no digit in exponent";
    default:
      return "syntax error";
  }
}

// kParseStopWhenDoneFlag reads the first value and nothing after it.
constexpr unsigned kFirstValueFlags = rapidjson::kParseIterativeFlag |
                                      rapidjson::kParseNumbersAsStringsFlag |
                                      rapidjson::kParseStopWhenDoneFlag;
constexpr unsigned kWholeTextFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// The parser's stack allocator. RapidJSON's own (CrtAllocator) hands a null
// pointer on, and the parser writes through it; this one throws instead, and
// Decode turns that into an error value before it leaves this file.
class JsonStackAllocator {
 public:
  static const bool kNeedFree = true;
  void* Malloc(std::size_t size) {
    if (size == 0) return nullptr;
    return Checked(std::malloc(size));
  }
  void* Realloc(void* original, std::size_t, std::size_t new_size) {
    if (new_size == 0) {
      std::free(original);
      return nullptr;
    }
    // On failure the stack keeps `original` and frees it when it is destroyed.
    return Checked(std::realloc(original, new_size));
  }
  static void Free(void* ptr) { std::free(ptr); }

 private:
  static void* Checked(void* ptr) {
    if (ptr == nullptr) throw std::bad_alloc();
    return ptr;
  }
};

using JsonParser =
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonStackAllocator>;

Status DecodeOrThrow(const JsonSource& source, JsonMode mode, RecordReader::Top top,
                     const JsonDescribe& describe) {
  JsonInput input(source);
  // A document holds nothing but white space around its value.
  if (input.Peek() == '\xEF') {
    // Only the byte order mark needs telling apart; anything else that
    // starts with this byte fails as the invalid value it is.
    const std::string start = input.ExcerptAt(0);
    if (start.starts_with("\xEF\xBB\xBF")) {
      return Fail("parse error at line 1, column 1: unexpected byte order mark");
    }
  }
  RecordReader reader(top, describe, input);
  JsonParser parser;
  const rapidjson::ParseResult result = mode == JsonMode::kFirstValue
                                            ? parser.Parse<kFirstValueFlags>(input, reader)
                                            : parser.Parse<kWholeTextFlags>(input, reader);
  if (const std::optional<Error>& failed = input.source_error()) return Fail(*failed);
  rapidjson::ParseErrorCode code = result.Code();
  std::size_t offset = result.Offset();
  if (!result.IsError()) {
    // The parser takes a NUL byte for the end of the text; a whole text
    // ends only where its bytes do.
    if (mode == JsonMode::kFirstValue || input.AtEnd()) return {};
    code = rapidjson::kParseErrorDocumentRootNotSingular;
    offset = input.Tell();
  }
  if (code == rapidjson::kParseErrorTermination) return Fail(reader.error());

  std::string what;
  if (input.exhausted() && code != rapidjson::kParseErrorStringMissQuotationMark) {
    what = "unexpected end of input";
  } else {
    what = Describe(code);
  }
  const auto [line, column] = input.Position(offset);
  std::string message = "parse error at line " + std::to_string(line) + ", column " +
                        std::to_string(column) + ": " + what;
  if (const std::string near = input.ExcerptAt(offset); !near.empty()) {
    message += " near ";
    message += '\'';
    for (char c : near) {
      // A line of the log holds no control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        message += ' ';
      } else {
        message += c;
      }
    }
    message += '\'';
  }
  return Fail(std::move(message));
}

// An allocation that fails while a document is read (the parser's stack, a
// record's text) fails the read, as a malformed document would.
Status Decode(const JsonSource& source, JsonMode mode, RecordReader::Top top,
              const JsonDescribe& describe) {
  try {
    return DecodeOrThrow(source, mode, top, describe);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  }
}

JsonSource WholeText(std::string_view& text) {
  return [&text]() -> Result<std::string_view> {
    std::string_view piece = text;
    text = {};
    return piece;
  };
}

}  // namespace

Status DecodeJsonObject(std::string_view text, JsonMode mode, const JsonDescribe& describe) {
  return Decode(WholeText(text), mode, RecordReader::Top::kObject, describe);
}

Status DecodeJsonArray(std::string_view text, JsonMode mode, const JsonDescribe& add_element) {
  return Decode(WholeText(text), mode, RecordReader::Top::kRecordArray, add_element);
}

Status DecodeJsonArray(const JsonSource& source, JsonMode mode, const JsonDescribe& add_element) {
  return Decode(source, mode, RecordReader::Top::kRecordArray, add_element);
}

}  // namespace base
