/*
 * Checks how feed bindings are made, matched and turned into JSON and back. Expected JSON is
 * compared as exact text, so a change in key order, escaping or the omission of an empty source
 * fails here. The round trip then feeds the writer's output to the reader, which catches a key
 * renamed on one side only.
 */
#include "plugins/internal/sidecar/feed_binding.h"

#include <gtest/gtest.h>

#include <string>

namespace sidecar {
namespace {

// The writer appends to the local string it was given, and its status is checked once the object
// is closed. EXPECT is used because ASSERT can't return from a function that has a result.
std::string Encode(const FeedBinding& binding) {
  std::string out;
  base::JsonWriter w(out);
  WriteJson(w, binding);
  EXPECT_TRUE(w.status().has_value());
  return out;
}

TEST(NewDetectionFeedBinding, TrimsCameraAndSourceOnly) {
  FeedBinding b = NewDetectionFeedBinding(" Front Door ", "   ");
  EXPECT_EQ(b.Version, 1);
  EXPECT_EQ(b.Resource, "detections");
  EXPECT_EQ(b.CameraID, "Front Door");  // inner space and letter case kept
  EXPECT_EQ(b.Source, "");
  EXPECT_EQ(b.Mode, "ingest");

  // Unicode white space counts as white space.
  FeedBinding u = NewDetectionFeedBinding("\u00a0cam-7\t", "\u2003lpr\n");
  EXPECT_EQ(u.CameraID, "cam-7");
  EXPECT_EQ(u.Source, "lpr");
}

TEST(FeedBinding, MatchesTable) {
  const FeedBinding expected = NewDetectionFeedBinding("front-door", "");
  // Takes the binding by value, so each change edits a copy and the shared expected binding stays
  // as it was for the other rows.
  auto with = [](FeedBinding b, auto change) {
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    FeedBinding stored;
    FeedBinding expected;
    bool matches;
  };
  // Most rows differ from the expected binding in one field, so a comparison that skips that field
  // fails by name. In the last two rows both sides are equal, at 0 and at -1, so only the Version
  // > 0 test can reject them.
  const Case cases[] = {
      {"identical version 1", expected, expected, true},
      {"made with surrounding spaces", NewDetectionFeedBinding("  front-door ", " "), expected,
       true},
      {"camera differs in letter case", NewDetectionFeedBinding("Front-Door", ""), expected, false},
      {"version 2", with(expected, [](FeedBinding& b) { b.Version = 2; }), expected, false},
      {"resource differs", with(expected, [](FeedBinding& b) { b.Resource = "events"; }), expected,
       false},
      {"mode differs", with(expected, [](FeedBinding& b) { b.Mode = "Ingest"; }), expected, false},
      {"stored source, none expected", NewDetectionFeedBinding("front-door", "lpr"), expected,
       false},
      {"no stored source, one expected", expected, NewDetectionFeedBinding("front-door", "lpr"),
       false},
      {"identical version 0", with(expected, [](FeedBinding& b) { b.Version = 0; }),
       with(expected, [](FeedBinding& b) { b.Version = 0; }), false},
      {"identical negative version", with(expected, [](FeedBinding& b) { b.Version = -1; }),
       with(expected, [](FeedBinding& b) { b.Version = -1; }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.stored.Matches(c.expected), c.matches) << c.name;
  }
}

TEST(FeedBinding, JsonForms) {
  EXPECT_EQ(Encode(NewDetectionFeedBinding("front-door", "")),
            R"({"version":1,"resource":"detections","camera_id":"front-door","mode":"ingest"})");
  // The source of three spaces is trimmed to empty, so its key disappears just as for "".
  EXPECT_EQ(Encode(NewDetectionFeedBinding(" front-door ", "   ")),
            R"({"version":1,"resource":"detections","camera_id":"front-door","mode":"ingest"})");
  EXPECT_EQ(
      Encode(NewDetectionFeedBinding("front-door", "lpr")),
      R"({"version":1,"resource":"detections","camera_id":"front-door","source":"lpr","mode":"ingest"})");
  // Texts go through the writer's escaping.
  EXPECT_EQ(
      Encode(NewDetectionFeedBinding("a<b>&\"c\"", "")),
      R"({"version":1,"resource":"detections","camera_id":"a\u003cb\u003e\u0026\"c\"","mode":"ingest"})");
}

TEST(FeedBinding, ReadsBackWhatItWrites) {
  for (const FeedBinding& original :
       {NewDetectionFeedBinding("front-door", ""), NewDetectionFeedBinding("cam<7>", "lpr")}) {
    FeedBinding read;
    auto status = base::DecodeJsonObject(Encode(original), base::JsonMode::kWholeText,
                                         [&read](base::JsonFields& f) { DescribeJson(f, read); });
    // Stops here on a failed read, before the fields are compared; the error text is evaluated
    // only on failure.
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(read, original);
    // Adds to the equality above that the version came back positive.
    EXPECT_TRUE(read.Matches(original));
  }
}

TEST(FeedBinding, MissingSourceKeyReadsAsEmptySource) {
  FeedBinding read;
  auto status = base::DecodeJsonObject(
      R"({"version":1,"resource":"detections","camera_id":"front-door","mode":"ingest"})",
      base::JsonMode::kWholeText, [&read](base::JsonFields& f) { DescribeJson(f, read); });
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(read.Matches(NewDetectionFeedBinding("front-door", "")));
}

}  // namespace
}  // namespace sidecar
