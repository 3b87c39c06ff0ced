/*
 * Scans the text once, line by line, tracking whether it is inside the wanted section and inside a
 * fence. Only a closing fence returns a block, so one left open yields nothing.
 */
#include "testing/markdown_block.h"

namespace testing_support {

std::optional<std::string> FencedBlock(std::string_view markdown, std::string_view heading,
                                       std::string_view language, std::size_t index) {
  bool in_section = false;
  bool in_fence = false;
  bool wanted = false;  // the fence open now is the block asked for
  std::size_t seen = 0;
  std::string block;
  std::size_t start = 0;
  while (start < markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string_view line = markdown.substr(start, end - start);
    start = end + 1;

    if (in_fence) {
      if (line == "```") {
        if (wanted) return block;
        in_fence = false;
      } else if (wanted) {
        block.append(line);
        block += '\n';
      }
      continue;
    }
    if (line.starts_with("```")) {
      in_fence = true;
      // The order of the tests matters: `seen` grows only for blocks of this section and language.
      // For index 1, the first match compares 0 and the second compares 1.
      wanted = in_section && line.substr(3) == language && seen++ == index;
      continue;
    }
    if (line.starts_with("#")) {
      if (in_section) return std::nullopt;  // the section ended without it
      in_section = line == heading;
    }
  }
  return std::nullopt;
}

}  // namespace testing_support
