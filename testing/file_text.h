// Whole files as text, for tests that check what was written to disk.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// The bytes of `path`; empty when it cannot be read.
std::string ReadFileText(const std::string& path);

// Replaces `path` with `text` (not atomically); false when it cannot.
bool WriteFileText(const std::string& path, std::string_view text);

}  // namespace testing_support
