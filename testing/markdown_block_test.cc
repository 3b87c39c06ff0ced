/*
 * Runs one small document through a table of lookups that vary the heading, language and index,
 * including lookups that must find nothing. The document repeats the same language before, inside
 * and after the main section, so a search that ignored section bounds would return the wrong text.
 */
#include "testing/markdown_block.h"

#include <gtest/gtest.h>

namespace testing_support {
namespace {

TEST(FencedBlock, FindsTheTaggedBlockOfItsSectionOnly) {
  const std::string text =
      "# Title\n"
      "```sh\nbefore\n```\n"
      "## Receiver\n"
      "Text.\n"
      "```json\n{}\n```\n"
      "```sh\n#!/bin/sh\n# a comment, not a heading\necho one\n```\n"
      "```sh\necho two\n```\n"
      "## Next\n"
      "```sh\nafter\n```\n";
  struct Case {
    std::string heading, language;
    std::size_t index;
    std::optional<std::string> want;
  } cases[] = {
      {"## Receiver", "sh", 0, "#!/bin/sh\n# a comment, not a heading\necho one\n"},
      {"## Receiver", "sh", 1, "echo two\n"},
      {"## Receiver", "json", 0, "{}\n"},
      {"## Receiver", "sh", 2, std::nullopt},  // the next section's is not its own
      {"## Receiver", "python", 0, std::nullopt},
      {"# Title", "sh", 0, "before\n"},
      {"## Next", "sh", 0, "after\n"},
      {"## Receive", "sh", 0, std::nullopt},  // whole heading lines only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading + " " + c.language + " " + std::to_string(c.index));
    EXPECT_EQ(FencedBlock(text, c.heading, c.language, c.index), c.want);
  }
  // The text runs out while the wanted block is still open, so the lines gathered so far must not
  // be returned.
  EXPECT_EQ(FencedBlock("## A\n```sh\nnever closed\n", "## A", "sh"), std::nullopt);
}

}  // namespace
}  // namespace testing_support
