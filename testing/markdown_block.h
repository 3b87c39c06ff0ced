// Code blocks of our own Markdown files (the README and docs/), for tests that run the
// commands and programs the documentation prints exactly as printed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// The text of the `index`-th code block fenced with "```" and tagged
// `language` in the section under the heading line `heading` (such as
// "### A receiver in Python"), which ends at the next heading of any level;
// each line with its line feed. Nothing when there is no such block. Lines
// inside a fence never count as headings, so a "# comment" in a block does
// not end the section.
std::optional<std::string> FencedBlock(std::string_view markdown, std::string_view heading,
                                       std::string_view language, std::size_t index = 0);

}  // namespace testing_support
