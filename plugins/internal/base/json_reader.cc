#include "plugins/internal/base/json_reader.h"

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include <cstddef>
#include <limits>
#include <utility>

#include "plugins/internal/base/text.h"

namespace base {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kReplacementEscape = "\\ufffd";

// Most bytes of the document's own text that an error message quotes, so
// that an endless token in a document makes no endless message (or log line).
constexpr std::size_t kExcerptBytes = 40;

// `text` cut to kExcerptBytes at a character boundary, "..." marking a cut.
std::string Excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  std::size_t cut = kExcerptBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

// The value of four hex digits at `at`, or -1.
int Hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = text[k];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The parser refuses bytes that are not valid UTF-8 and \u escapes of
// unpaired surrogates. Both are read as U+FFFD instead, so that one damaged
// text cannot make a whole document unreadable. Returns false when `text`
// needs no change; otherwise `out` receives the repaired copy.
bool Repair(std::string_view text, std::string& out) {
  bool copied = false;
  std::size_t done = 0;  // bytes of `text` already accounted for in `out`
  auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    if (!copied) {
      out.reserve(text.size() + text.size() / 4 + 16);
      copied = true;
    }
    out.append(text.substr(done, at - done));
    out.append(with);
    done = at + len;
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      utf8proc_int32_t cp;
      auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(n - i), &cp);
      if (len > 0) {
        i += static_cast<std::size_t>(len);
      } else {
        replace(i, 1, kReplacementChar);
        ++i;
      }
      continue;
    }
    // Outside strings a backslash is a syntax error anyway, so escapes are
    // read wherever they occur; reading them pairwise keeps "\\u" literal.
    if (c != '\\' || i + 1 >= n) {
      ++i;
      continue;
    }
    if (text[i + 1] != 'u') {
      i += static_cast<unsigned char>(text[i + 1]) < 0x80 ? 2 : 1;
      continue;
    }
    int unit = Hex4(text, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {  // also no four hex digits (-1)
      i += 2;
      continue;
    }
    if (unit <= 0xDBFF && i + 7 < n && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int low = Hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    replace(i, 6, kReplacementEscape);
    i += 6;
  }
  if (copied) out.append(text.substr(done));
  return copied;
}

const char* KindName(const JsonFields::Field& field) {
  switch (field.target.index()) {
    case 0: return "text";
    case 1: return "integer";
    case 2: return "number";
    case 3: return "boolean";
    default: return "object";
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

// SAX handler that fills records as the parser reports values. It keeps its
// own stack of open records; values without a field are skipped by counting
// their nesting only, so memory does not grow with their depth.
class RecordReader {
 public:
  enum class Top { kObject, kRecordArray };

  RecordReader(Top top, const JsonDescribe& describe) : top_(top), describe_(describe) {}

  Status Finish(bool parsed) {
    if (parsed) return {};
    if (error_.empty()) return Fail("json: parse failed");
    return Fail(std::move(error_));
  }

  // nlohmann::json SAX interface.
  bool null() {
    if (skip_depth_ > 0) return true;
    // A null element still stands for one record, which stays as made.
    if (Next().kind == Want::kElement) {
      JsonFields unused;
      describe_(unused);
    }
    return true;
  }

  bool boolean(bool value) {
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

  bool number_integer(Json::number_integer_t value) {
    if (skip_depth_ > 0) return true;
    Want w = Next();
    if (w.kind == Want::kSkip) return true;
    if (w.kind == Want::kField) {
      if (auto* out = std::get_if<std::int64_t*>(&w.field->target)) {
        **out = value;
        return true;
      }
      if (auto* out = std::get_if<double*>(&w.field->target)) {
        **out = static_cast<double>(value);
        return true;
      }
    }
    return TypeError("number " + std::to_string(value), w);
  }

  bool number_unsigned(Json::number_unsigned_t value) {
    if (skip_depth_ > 0) return true;
    Want w = Next();
    if (w.kind == Want::kSkip) return true;
    if (w.kind == Want::kField) {
      auto* out = std::get_if<std::int64_t*>(&w.field->target);
      if (out && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        **out = static_cast<std::int64_t>(value);
        return true;
      }
      if (auto* num = std::get_if<double*>(&w.field->target)) {
        **num = static_cast<double>(value);
        return true;
      }
    }
    return TypeError("number " + std::to_string(value), w);
  }

  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    if (skip_depth_ > 0) return true;
    Want w = Next();
    if (w.kind == Want::kSkip) return true;
    if (w.kind == Want::kField) {
      if (auto* out = std::get_if<double*>(&w.field->target)) {
        **out = value;
        return true;
      }
    }
    return TypeError("number " + Excerpt(text), w);
  }

  bool string(Json::string_t& value) {
    if (skip_depth_ > 0) return true;
    Want w = Next();
    if (w.kind == Want::kSkip) return true;
    if (w.kind == Want::kField) {
      if (auto* out = std::get_if<std::string*>(&w.field->target)) {
        **out = std::move(value);
        return true;
      }
    }
    return TypeError("string", w);
  }

  bool binary(Json::binary_t&) { return TypeError("binary data", Next()); }

  bool start_object(std::size_t) {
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
        break;
      case Want::kTopArray:
        return TypeError("object", w);
    }
    frames_.push_back(Frame{std::move(fields), -1, false});
    return true;
  }

  bool key(Json::string_t& key) {
    if (skip_depth_ > 0) return true;
    Frame& frame = frames_.back();
    frame.pending = MatchField(frame.fields.fields(), key);
    return true;
  }

  bool end_object() { return Close(); }

  bool start_array(std::size_t) {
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

  bool end_array() { return Close(); }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    if (ex.id == 406) {  // a number beyond the double range
      error_ = "number " + Excerpt(last_token) + " out of range";
      if (Want w = Next(); skip_depth_ == 0 && w.kind == Want::kField) {
        error_ += " for field \"" + std::string(w.field->key) + "\"";
      }
      return false;
    }
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = what;
    // The library quotes the whole token it was reading.
    if (last_token.size() > kExcerptBytes) {
      if (auto at = error_.rfind(last_token); at != std::string::npos) {
        error_.replace(at, last_token.size(), Excerpt(last_token));
      }
    }
    return false;
  }

 private:
  // What the next value is meant to fill.
  struct Want {
    enum Kind { kSkip, kField, kTopObject, kTopArray, kElement } kind;
    const JsonFields::Field* field = nullptr;  // for kField; valid until the next push
  };

  struct Frame {
    JsonFields fields;              // the open record's fields (not for a record array)
    std::ptrdiff_t pending = -1;    // the field of the last key, or -1 to skip its value
    bool record_array = false;
  };

  Want Next() const {
    if (frames_.empty()) return {top_ == Top::kObject ? Want::kTopObject : Want::kTopArray};
    const Frame& frame = frames_.back();
    if (frame.record_array) return {Want::kElement};
    if (frame.pending < 0) return {Want::kSkip};
    return {Want::kField, &frame.fields.fields()[static_cast<std::size_t>(frame.pending)]};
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
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;  // open arrays and objects of a skipped value
  std::string error_;
};

Status Decode(std::string_view text, JsonMode mode, RecordReader::Top top,
              const JsonDescribe& describe) {
  // The parser would skip a byte order mark; a document holds nothing but
  // white space around its value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail("parse error at line 1, column 1: unexpected byte order mark");
  }
  std::string repaired;
  if (Repair(text, repaired)) text = repaired;
  RecordReader reader(top, describe);
  const char* begin = text.data();
  bool parsed = Json::sax_parse(begin, begin + text.size(), &reader, Json::input_format_t::json,
                                mode == JsonMode::kWholeText);
  return reader.Finish(parsed);
}

}  // namespace

Status DecodeJsonObject(std::string_view text, JsonMode mode, const JsonDescribe& describe) {
  return Decode(text, mode, RecordReader::Top::kObject, describe);
}

Status DecodeJsonArray(std::string_view text, JsonMode mode, const JsonDescribe& add_element) {
  return Decode(text, mode, RecordReader::Top::kRecordArray, add_element);
}

}  // namespace base
