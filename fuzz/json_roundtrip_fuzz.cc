// The JSON writer and reader together. The input drives the shape and the
// values of a record (or an array of records): texts, integers, doubles of
// any bit pattern, booleans, nulls, base64 bytes, nested records and values
// under keys the reader does not know. The record is written, checked for
// the compact form's escaping, read back and compared: texts as written
// with each invalid UTF-8 byte as U+FFFD, integers and finite doubles
// exactly (but for the sign of a zero), nulls leaving the field as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "plugins/internal/base/json_reader.h"
#include "plugins/internal/base/json_writer.h"

namespace {

constexpr int kMaxDepth = 3;
constexpr char kUnsetText[] = "\x01unset";
constexpr std::int64_t kUnsetInt = 0x5eed;
constexpr double kUnsetNumber = 12345.5;

enum class Kind { kText, kInt, kIntAsNumber, kNumber, kBool, kNull, kBase64, kObject, kUnknown };

// One field: its key as written and as the reader will see it, and the
// value written together with the slot the reader fills.
struct Field {
  Kind kind = Kind::kText;
  std::string key;    // as written
  std::string match;  // as registered: `key` with invalid bytes replaced
  std::string text;   // kText, kBase64 (the bytes)
  std::int64_t integer = 0;
  double number = 0;
  bool flag = false;
  std::vector<Field> fields;  // kObject

  std::string got_text = kUnsetText;
  std::int64_t got_int = kUnsetInt;
  double got_number = kUnsetNumber;
  bool got_flag = false;
};

struct Record {
  bool null = false;  // an array element written as null
  std::vector<Field> fields;
};

std::string Base64Decode(std::string_view s, bool& ok) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  ok = s.size() % 4 == 0;
  for (std::size_t i = 0; ok && i < s.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      std::size_t d = kAlphabet.find(c);
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
        d = 0;
      } else if (d == std::string_view::npos || pad > 0) {
        ok = false;
        return out;
      }
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Any JSON value under a key the reader does not know.
void WriteJunk(FuzzedDataProvider& in, base::JsonWriter& w, int depth) {
  switch (in.ConsumeIntegralInRange(0, depth < kMaxDepth ? 6 : 4)) {
    case 0:
      w.Null();
      break;
    case 1:
      w.Bool(in.ConsumeBool());
      break;
    case 2:
      w.Int(in.ConsumeIntegral<std::int64_t>());
      break;
    case 3:
      w.String(in.ConsumeRandomLengthString(16));
      break;
    case 4:
      w.Number(in.ConsumeFloatingPoint<double>());
      break;
    case 5: {
      w.BeginArray();
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) WriteJunk(in, w, depth + 1);
      w.EndArray();
      break;
    }
    default: {
      w.BeginObject();
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        w.Key(in.ConsumeRandomLengthString(8));
        WriteJunk(in, w, depth + 1);
      }
      w.EndObject();
    }
  }
}

std::vector<Field> MakeFields(FuzzedDataProvider& in, int depth);

Field MakeField(FuzzedDataProvider& in, int depth) {
  Field f;
  f.kind = static_cast<Kind>(in.ConsumeIntegralInRange(0, static_cast<int>(Kind::kUnknown)));
  if (f.kind == Kind::kObject && depth >= kMaxDepth) f.kind = Kind::kText;
  f.key = in.ConsumeRandomLengthString(12);
  // Keys starting with "~" are kept for unknown fields, which therefore
  // cannot match a registered key, not even without regard to case.
  if (f.kind == Kind::kUnknown) {
    f.key.insert(0, "~");
  } else if (f.key.starts_with('~')) {
    f.key.insert(0, "k");
  }
  f.match = fuzz::ReplaceInvalidUtf8(f.key);
  switch (f.kind) {
    case Kind::kText:
    case Kind::kBase64:
      f.text = in.ConsumeRandomLengthString(64);
      break;
    case Kind::kInt:
    case Kind::kIntAsNumber:
      f.integer = in.ConsumeIntegral<std::int64_t>();
      break;
    case Kind::kNumber:
      f.number = std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
      // Non-finite values cannot be written; they are checked on their own.
      if (!std::isfinite(f.number)) f.number = 0.25;
      break;
    case Kind::kBool:
      f.flag = in.ConsumeBool();
      break;
    case Kind::kObject:
      f.fields = MakeFields(in, depth + 1);
      break;
    case Kind::kNull:
    case Kind::kUnknown:
      break;
  }
  return f;
}

std::vector<Field> MakeFields(FuzzedDataProvider& in, int depth) {
  std::vector<Field> fields;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0 && in.remaining_bytes() > 0; --n) {
    Field f = MakeField(in, depth);
    // A key twice would fill the first field twice; keep the first only.
    bool repeated = false;
    for (const Field& g : fields) repeated = repeated || g.match == f.match;
    if (!repeated) fields.push_back(std::move(f));
  }
  return fields;
}

void WriteFields(FuzzedDataProvider& in, base::JsonWriter& w, const std::vector<Field>& fields) {
  w.BeginObject();
  for (const Field& f : fields) {
    w.Key(f.key);
    switch (f.kind) {
      case Kind::kText:
        w.String(f.text);
        break;
      case Kind::kBase64:
        w.Base64String(f.text);
        break;
      case Kind::kInt:
      case Kind::kIntAsNumber:
        w.Int(f.integer);
        break;
      case Kind::kNumber:
        w.Number(f.number);
        break;
      case Kind::kBool:
        w.Bool(f.flag);
        break;
      case Kind::kNull:
        w.Null();
        break;
      case Kind::kObject:
        WriteFields(in, w, f.fields);
        break;
      case Kind::kUnknown:
        WriteJunk(in, w, 1);
        break;
    }
  }
  w.EndObject();
}

void Register(base::JsonFields& out, std::vector<Field>& fields) {
  for (Field& f : fields) {
    switch (f.kind) {
      case Kind::kText:
      case Kind::kBase64:
      case Kind::kNull:
        out.Text(f.match, &f.got_text);
        break;
      case Kind::kInt:
        out.Int(f.match, &f.got_int);
        break;
      case Kind::kIntAsNumber:
      case Kind::kNumber:
        out.Number(f.match, &f.got_number);
        break;
      case Kind::kBool:
        out.Bool(f.match, &f.got_flag);
        break;
      case Kind::kObject: {
        std::vector<Field>* nested = &f.fields;
        out.Object(f.match, [nested](base::JsonFields& o) { Register(o, *nested); });
        break;
      }
      case Kind::kUnknown:
        break;
    }
  }
}

bool SameNumber(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void Compare(const std::vector<Field>& fields, bool null, const std::string& doc) {
  for (const Field& f : fields) {
    const std::string where = "field " + fuzz::Show(f.key) + " of " + fuzz::Show(doc) + ": ";
    if (null) {
      // A null record is made but never filled.
      FUZZ_CHECK(f.got_text == kUnsetText && f.got_int == kUnsetInt &&
                     f.got_number == kUnsetNumber && !f.got_flag,
                 where + "a null element filled a field");
      Compare(f.fields, true, doc);
      continue;
    }
    switch (f.kind) {
      case Kind::kText:
        FUZZ_CHECK(f.got_text == fuzz::ReplaceInvalidUtf8(f.text),
                   where + "read " + fuzz::Show(f.got_text));
        break;
      case Kind::kBase64: {
        bool ok = false;
        std::string bytes = Base64Decode(f.got_text, ok);
        FUZZ_CHECK(ok && bytes == f.text, where + "bad base64 " + fuzz::Show(f.got_text));
        break;
      }
      case Kind::kNull:
        FUZZ_CHECK(f.got_text == kUnsetText, where + "null changed the field");
        break;
      case Kind::kInt:
        FUZZ_CHECK(f.got_int == f.integer, where + "integer changed");
        break;
      case Kind::kIntAsNumber:
        FUZZ_CHECK(f.got_number == static_cast<double>(f.integer),
                   where + "integer as number changed");
        break;
      case Kind::kNumber:
        // -0 is written as "-0", which the parser reports as the integer 0:
        // the sign of a zero is the one bit that does not come back.
        FUZZ_CHECK(SameNumber(f.got_number, f.number) || (f.number == 0 && f.got_number == 0),
                   where + "number changed");
        break;
      case Kind::kBool:
        FUZZ_CHECK(f.got_flag == f.flag, where + "boolean changed");
        break;
      case Kind::kObject:
        Compare(f.fields, false, doc);
        break;
      case Kind::kUnknown:
        break;
    }
  }
}

// The compact form: valid UTF-8, no raw control character, "<", ">", "&",
// U+2028 or U+2029 anywhere (they can occur only inside texts).
void CheckCompact(const std::string& doc) {
  FUZZ_CHECK(fuzz::IsUtf8(doc), "document is not UTF-8: " + fuzz::Show(doc));
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto c = static_cast<unsigned char>(doc[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&',
               "raw byte " + std::to_string(c) + " in " + fuzz::Show(doc));
    FUZZ_CHECK(doc.compare(i, 3, "\xE2\x80\xA8") != 0 && doc.compare(i, 3, "\xE2\x80\xA9") != 0,
               "raw line separator in " + fuzz::Show(doc));
  }
}

// The number's own text: the same double read back, an exponent exactly
// outside 1e-6 <= |x| < 1e21, and no zero that a shortest form would drop.
void CheckNumberText(double value) {
  std::string text;
  bool ok = base::AppendJsonNumber(text, value);
  if (!std::isfinite(value)) {
    FUZZ_CHECK(!ok && text.empty(), "a non-finite number was written");
    std::string out;
    base::JsonWriter w(out);
    w.Number(value);
    const char* want = std::isnan(value) ? "json: unsupported value: NaN"
                       : value > 0       ? "json: unsupported value: +Inf"
                                         : "json: unsupported value: -Inf";
    FUZZ_CHECK(!w.status() && w.status().error().message() == want && out.empty(),
               "a non-finite number did not fail the writer");
    return;
  }
  FUZZ_CHECK(ok, "a finite number was refused");
  char* end = nullptr;
  double back = std::strtod(text.c_str(), &end);
  FUZZ_CHECK(end == text.c_str() + text.size() && SameNumber(back, value),
             "number text " + text + " does not read back");
  double mag = std::fabs(value);
  bool exponent = text.find('e') != std::string::npos;
  FUZZ_CHECK(exponent == (mag != 0 && (mag < 1e-6 || mag >= 1e21)),
             "exponent rule broken: " + text);
  std::string_view mantissa = std::string_view(text).substr(0, text.find('e'));
  if (mantissa.find('.') != std::string_view::npos) {
    FUZZ_CHECK(!mantissa.ends_with('0') && !mantissa.ends_with('.'), "not shortest: " + text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  CheckNumberText(std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>()));

  const bool array = in.ConsumeBool();
  std::vector<Record> records;
  if (array) {
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
      Record r;
      r.null = in.ConsumeIntegralInRange(0, 4) == 0;
      r.fields = MakeFields(in, 1);  // registered for a null element too, never filled
      records.push_back(std::move(r));
    }
  } else {
    records.push_back(Record{false, MakeFields(in, 1)});
  }

  std::string doc;
  base::JsonWriter w(doc);
  if (array) w.BeginArray();
  for (const Record& r : records) {
    if (r.null) {
      w.Null();
    } else {
      WriteFields(in, w, r.fields);
    }
  }
  if (array) w.EndArray();
  FUZZ_CHECK(w.status().has_value(), "writing failed: " + w.status().error().message());
  CheckCompact(doc);
  // White space around the value is allowed in a whole text.
  const std::string text = in.ConsumeBool() ? " \n" + doc + "\t\r\n" : doc;

  base::Status read;
  if (array) {
    std::size_t next = 0;
    read = base::DecodeJsonArray(text, base::JsonMode::kWholeText, [&](base::JsonFields& f) {
      FUZZ_CHECK(next < records.size(), "more elements than written in " + fuzz::Show(doc));
      Register(f, records[next++].fields);
    });
    FUZZ_CHECK(!read || next == records.size(), "elements were lost in " + fuzz::Show(doc));
  } else {
    read = base::DecodeJsonObject(text, base::JsonMode::kWholeText,
                                  [&](base::JsonFields& f) { Register(f, records[0].fields); });
  }
  FUZZ_CHECK(read.has_value(), "a written document does not read: " + read.error().message() +
                                   "\n  document: " + fuzz::Show(doc));
  for (const Record& r : records) Compare(r.fields, r.null, doc);
  return 0;
}
