// Compact JSON writer with the byte form that signatures and state files
// depend on: keys in the order written, no white space, "<" ">" "&" U+2028
// U+2029 escaped, lower-case \u00xx, invalid UTF-8 as \ufffd, and numbers as
// the shortest round-trip text (exponent form below 1e-6 or from 1e21 on).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/internal/base/error.h"

namespace base {

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view text);
  // The standard base64 text (RFC 4648, padded, no line breaks) of `bytes`,
  // as a JSON string, encoded straight into the output.
  void Base64String(std::string_view bytes);
  void Int(std::int64_t value);
  void Bool(bool value);
  void Null();
  // A non-finite value cannot be written: the writer records the error.
  void Number(double value);

  // No error, or the first value that could not be written
  // ("json: unsupported value: NaN").
  const Status& status() const { return status_; }

 private:
  void BeforeValue();

  std::string& out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  Status status_;
};

// The quoted, escaped JSON form of `text`.
void AppendJsonString(std::string& out, std::string_view text);
// The JSON form of a finite `value`. Returns false for NaN and infinities.
bool AppendJsonNumber(std::string& out, double value);

}  // namespace base
