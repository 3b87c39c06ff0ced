/*
 * Exercises ParseOptions by passing argument lists straight in, with no process started.
 * Successful parses are compared field by field with the returned Options, and refused ones by the
 * exact text of the error. Checks that guard a dereference of the result are ASSERTs, so a failed
 * parse ends the test before its fields are read. The tests share no state and can run in any
 * order.
 */
#include "tools/pelorin-sim/options.h"

#include <gtest/gtest.h>

namespace pelorin_sim {
namespace {

TEST(ParseOptions, DefaultsWithoutArguments) {
  auto o = ParseOptions({});
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->cameras, std::vector<std::string>{"cam-1"});
  EXPECT_EQ(o->rate, 1.0);
  EXPECT_EQ(o->host_port, 0);
  EXPECT_EQ(o->webhook_port, 0);
  EXPECT_TRUE(o->token.empty());
  EXPECT_TRUE(o->secret.empty());
  EXPECT_EQ(o->fail_rate, 0);
  EXPECT_FALSE(o->seed.has_value());
  EXPECT_FALSE(o->help);
}

TEST(ParseOptions, ReadsBothForms) {
  // Values written with spaces around them show which options trim: the camera ids and the token
  // lose their spaces, the secret keeps them.
  auto o = ParseOptions({"--cameras",
                         " cam-1 , gate.2 ",
                         "--rate=2.5",
                         "--labels",
                         "person,car",
                         "--sources=edge",
                         "--token",
                         " tok ",
                         "--secret",
                         " s3cret ",
                         "--host-port",
                         "8080",
                         "--webhook-port=9090",
                         "--save-snapshots",
                         "out",
                         "--fail-rate",
                         "0.2",
                         "--seed",
                         "7",
                         "--verbose"});
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // successful parse.
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->cameras, (std::vector<std::string>{"cam-1", "gate.2"}));
  EXPECT_EQ(o->rate, 2.5);
  EXPECT_EQ(o->labels, (std::vector<std::string>{"person", "car"}));
  EXPECT_EQ(o->sources, std::vector<std::string>{"edge"});
  EXPECT_EQ(o->token, "tok");        // compared as the service sends it: trimmed
  EXPECT_EQ(o->secret, " s3cret ");  // every byte is part of the key
  EXPECT_EQ(o->host_port, 8080);
  EXPECT_EQ(o->webhook_port, 9090);
  EXPECT_EQ(o->save_snapshots, "out");
  // Exact comparison works because the text "0.2" and the literal 0.2 round to the same double.
  EXPECT_EQ(o->fail_rate, 0.2);
  EXPECT_EQ(o->seed, 7u);
  EXPECT_TRUE(o->verbose);
}

TEST(ParseOptions, RefusesBadValuesWithOneClearLine) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Numeric cases sit just outside a range where they can: 1001 against 1000, 65536 against 65535,
  // -1 against 0. "nan" has its own case because it compares false with both bounds, so a check
  // that only looks for values too low or too high would let it through. Cases that give
  // --camera-tokens without --cameras rely on the default list, which holds only cam-1; changing
  // that default changes which error they meet.
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus=1"}, "unknown option --bogus"},
      {{"extra"}, "unexpected argument \"extra\""},
      {{"--rate"}, "--rate needs a value"},
      {{"--rate", "0"}, "--rate must be a number above 0 up to 1000, not \"0\""},
      {{"--rate", "fast"}, "--rate must be a number above 0 up to 1000, not \"fast\""},
      {{"--rate", "1001"}, "--rate must be a number above 0 up to 1000, not \"1001\""},
      {{"--rate", "nan"}, "--rate must be a number above 0 up to 1000, not \"nan\""},
      {{"--fail-rate", "1.5"}, "--fail-rate must be a number from 0 to 1, not \"1.5\""},
      {{"--fail-rate", "-0.1"}, "--fail-rate must be a number from 0 to 1, not \"-0.1\""},
      {{"--host-port", "65536"},
       "--host-port must be a whole number from 0 to 65535, not \"65536\""},
      {{"--webhook-port", "80x"},
       "--webhook-port must be a whole number from 0 to 65535, not \"80x\""},
      {{"--seed", "-1"}, "--seed must be a whole number from 0 to 9223372036854775807, not \"-1\""},
      {{"--cameras", "cam-1,,cam-2"}, "--cameras holds an empty item: \"cam-1,,cam-2\""},
      {{"--cameras", "cam-1,cam-1"}, "--cameras lists \"cam-1\" twice"},
      {{"--cameras", "cam/1"},
       "--cameras: camera id \"cam/1\" may hold only letters, digits, '-', '_', '.' and '~'"},
      {{"--cameras", ".."},
       "--cameras: camera id \"..\" may hold only letters, digits, '-', '_', '.' and '~'"},
      {{"--labels", ""}, "--labels holds an empty item: \"\""},
      {{"--save-snapshots="}, "--save-snapshots needs a folder"},
      {{"--camera-tokens", "cam-1"}, "--camera-tokens: \"cam-1\" is not CAMERA=TOKEN"},
      {{"--camera-tokens", "cam-1= "}, "--camera-tokens: \"cam-1=\" is not CAMERA=TOKEN"},
      {{"--camera-tokens", "=t"}, "--camera-tokens: \"=t\" is not CAMERA=TOKEN"},
      {{"--cameras", "a,b", "--camera-tokens", "a=t,a=u"},
       "--camera-tokens names camera \"a\" twice"},
      {{"--cameras", "a,b", "--camera-tokens", "a=t,b=t"},
       "--camera-tokens gives two cameras the same token"},
      {{"--cameras", "a,b", "--camera-tokens", "a=t"},
       "--camera-tokens gives camera \"b\" no token"},
      {{"--camera-tokens", "cam-1=t,cam-9=u"},
       "--camera-tokens names \"cam-9\", which is not in --cameras"},
      {{"--camera-tokens", "cam-1=t", "--token", "x"},
       "--token and --camera-tokens cannot be used together"},
  };
  // The expected text is the trace, so a failure names its row of the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto o = ParseOptions(c.args);
    // An ASSERT here leaves the whole test, so the rows after a wrongly accepted one are not run.
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message(), c.want);
    // Holds the table itself to the one-line rule: a wanted text with a newline in it could pass
    // the comparison above but would fail here.
    EXPECT_EQ(o.error().message().find('\n'), std::string::npos);
  }
}

TEST(ParseOptions, CameraTokensPairEachCameraWithItsToken) {
  // Given before the cameras they name: the pairing is checked at the end.
  auto o =
      ParseOptions({"--camera-tokens", " cam-2 = tok=2 ,cam-1=tok-1", "--cameras", "cam-1,cam-2"});
  ASSERT_TRUE(o.has_value()) << o.error().message();
  // " cam-2 = tok=2 " is split at its first '=' and both halves are trimmed, giving cam-2 and
  // "tok=2", so a token may itself contain '='. The map orders by camera id, so the order in the
  // argument does not matter.
  EXPECT_EQ(o->camera_tokens,
            (std::map<std::string, std::string>{{"cam-1", "tok-1"}, {"cam-2", "tok=2"}}));
  EXPECT_TRUE(o->token.empty());
}

TEST(ParseOptions, HelpWinsOverOtherOptions) {
  auto o = ParseOptions({"--rate", "2", "--help"});
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->help);
  // Looks for one option name only, so the usage text can be reworded without touching this test.
  EXPECT_NE(Usage().find("--fail-rate"), std::string::npos);
}

}  // namespace
}  // namespace pelorin_sim
