// Strict JSON reader that fills records directly from the text.
//
// Rules: a key matches its field exactly, else without regard to letter case;
// keys without a field are skipped; a missing key or a null keeps the field;
// a value of the wrong JSON type fails the whole read; an integer field takes
// only an integer within the signed 64-bit range (1.5, 1e3 or a string fail);
// when a key occurs twice the later value wins. Bytes that are not valid
// UTF-8, and \u escapes of unpaired surrogates, read as U+FFFD.
//
// The text is read as it arrives: white space, skipped values and nesting
// cost no memory beyond a few bytes per open level, and an error message
// quotes at most a short excerpt of the text, whatever its size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugins/internal/base/error.h"

namespace base {

class JsonFields;
// Describes the fields of one record instance by registering pointers into it.
using JsonDescribe = std::function<void(JsonFields&)>;

class JsonFields {
 public:
  // `key` must outlive the read (string literals do).
  void Text(std::string_view key, std::string* out) { fields_.emplace_back(key, out); }
  void Int(std::string_view key, std::int64_t* out) { fields_.emplace_back(key, out); }
  void Number(std::string_view key, double* out) { fields_.emplace_back(key, out); }
  void Bool(std::string_view key, bool* out) { fields_.emplace_back(key, out); }
  // A nested record: a JSON object whose fields `describe` registers.
  void Object(std::string_view key, JsonDescribe describe) {
    fields_.emplace_back(key, std::move(describe));
  }

  struct Field {
    std::string_view key;
    std::variant<std::string*, std::int64_t*, double*, bool*, JsonDescribe> target;
  };
  const std::vector<Field>& fields() const { return fields_; }
  // Room for `n` fields: one allocation per record instead of one per doubling.
  void Reserve(std::size_t n) { fields_.reserve(n); }

  // Ends the read at this record with `why` as its error, without reading
  // further.
  void Refuse(std::string why) { refusal_ = std::move(why); }
  const std::string& refusal() const { return refusal_; }

 private:
  std::vector<Field> fields_;
  std::string refusal_;
};

// The text to read, piece by piece: each call gives the next piece, valid
// until the next call, or an empty piece at the end of the text.
using JsonSource = std::function<Result<std::string_view>()>;

// Most arrays and objects open at once; deeper text fails to read. Half of
// the largest page the service reads (4 MiB): no deeper value can close
// within it, and the levels open cost at most 16 MiB.
inline constexpr std::size_t kJsonMaxDepth = std::size_t{1} << 21;

enum class JsonMode {
  kFirstValue,  // read the first value and ignore whatever follows it
  kWholeText,   // exactly one value with only white space around it
};

// Reads one JSON object (or null, which changes nothing) into the record that
// `describe` registers.
[[nodiscard]] Status DecodeJsonObject(std::string_view text, JsonMode mode,
                                      const JsonDescribe& describe);

// Reads one JSON array of objects (or null: no elements). For each element
// `add_element` appends a fresh record and registers its fields.
[[nodiscard]] Status DecodeJsonArray(std::string_view text, JsonMode mode,
                                     const JsonDescribe& add_element);

// The same, reading from `source` only as far as the value needs: in
// kFirstValue mode nothing after the value's last byte is asked for. An
// error of the source is returned unchanged.
[[nodiscard]] Status DecodeJsonArray(const JsonSource& source, JsonMode mode,
                                     const JsonDescribe& add_element);

}  // namespace base
