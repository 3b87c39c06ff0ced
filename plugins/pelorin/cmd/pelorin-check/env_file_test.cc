/*
 * Tests ParseEnvFile from both sides: one text that mixes accepted forms is compared with the full
 * list of entries wanted, and several texts that break off at a bad line are matched against the
 * exact error.
 */
#include "plugins/pelorin/cmd/pelorin-check/env_file.h"

#include <gtest/gtest.h>

namespace pelorin_check {
namespace {

TEST(EnvFile, ReadsNameValueLinesAsTheyStand) {
  const std::string text =
      "# the plugin's environment\n"
      "\n"
      "TESK_BASE_URL=http://127.0.0.1:8080\n"
      "  export CAMERA_ID=cam-7\r\n"
      "; a comment too\n"
      "LABELS=\"person, car\"\n"
      "WEBHOOK_SECRET='two words '\n"
      "WEBHOOK_STANDARD_SECRET=whsec_abc= \n"
      "EMPTY=\n"
      "QUOTE=\"only one\n"
      "LAST=no line feed";
  const base::Result<EnvEntries> got = ParseEnvFile(text);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The order counts too, as the entries are a vector. WEBHOOK_STANDARD_SECRET shows that only the
  // first "=" splits and that a trailing blank stays.
  const EnvEntries want = {{"TESK_BASE_URL", "http://127.0.0.1:8080"},
                           {"CAMERA_ID", "cam-7"},
                           {"LABELS", "person, car"},
                           {"WEBHOOK_SECRET", "two words "},
                           {"WEBHOOK_STANDARD_SECRET", "whsec_abc= "},
                           {"EMPTY", ""},
                           {"QUOTE", "\"only one"},
                           {"LAST", "no line feed"}};
  EXPECT_EQ(*got, want);
}

TEST(EnvFile, ALineThatIsNoAssignmentIsNamed) {
  // Two good lines come first, so the 3 in the message proves that lines are counted.
  for (const char* text : {"A=1\nB=2\nno equals sign\n", "A=1\nB=2\n=value\n", "A=1\nB=2\n1ST=x\n",
                           "A=1\nB=2\nBAD NAME=x\n"}) {
    SCOPED_TRACE(text);
    const base::Result<EnvEntries> got = ParseEnvFile(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "line 3: not NAME=value");
  }
}

}  // namespace
}  // namespace pelorin_check
