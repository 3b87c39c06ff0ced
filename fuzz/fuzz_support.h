// Helpers shared by the fuzz targets: cutting one input into fields, a UTF-8
// oracle written independently of the code under test, and a check that
// stops the run so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// `data` cut at NUL bytes into at most `count` fields; the last field keeps
// any further NULs. An input with fewer NULs gives fewer fields.
std::vector<std::string_view> SplitFields(const std::uint8_t* data, std::size_t size,
                                          std::size_t count);

// Length of the well-formed UTF-8 sequence at the front of `s` (shortest
// form, no surrogates, at most U+10FFFF), or 0 when the first byte starts none.
std::size_t Utf8Length(std::string_view s);
// The code point of the well-formed sequence of `len` bytes at the front of `s`.
std::uint32_t Utf8Decode(std::string_view s, std::size_t len);
void AppendUtf8(std::string& out, std::uint32_t cp);
bool IsUtf8(std::string_view s);
// `s` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);

// `s` for a message: printable ASCII as it is, every other byte as \xNN.
std::string Show(std::string_view s);

// Prints `what` to standard error and aborts.
[[noreturn]] void Fail(const std::string& what);

}  // namespace fuzz

// Stops the run with `what` (evaluated only on failure) unless `cond` holds.
#define FUZZ_CHECK(cond, what)       \
  do {                               \
    if (!(cond)) ::fuzz::Fail(what); \
  } while (false)
