#include "plugins/pelorin/internal/exporter/cursor.h"

#include <gtest/gtest.h>

namespace exporter {
namespace {

std::string Encode(const Cursor& cursor) {
  std::string out;
  base::JsonWriter w(out);
  WriteJson(w, cursor);
  EXPECT_TRUE(w.status());
  return out;
}

Detection MakeDetection(std::string id, std::int64_t time_ms) {
  Detection d;
  d.ID = std::move(id);
  d.TimeMS = time_ms;
  d.Label = "person";
  return d;
}

TEST(CursorTest, NewCursorTrimsBindingAndKeepsTime) {
  Cursor padded = NewCursor("  gate-1 ", " \t", -5);
  EXPECT_EQ(padded, NewCursor("gate-1", "", -5));
  EXPECT_EQ(padded.Binding.Version, 1);
  EXPECT_EQ(padded.Binding.Resource, "detections");
  EXPECT_EQ(padded.Binding.CameraID, "gate-1");
  EXPECT_EQ(padded.Binding.Source, "");
  EXPECT_EQ(padded.Binding.Mode, "ingest");
  EXPECT_EQ(padded.FromMS, -5);
  EXPECT_EQ(padded.AfterID, "");
  EXPECT_EQ(
      Encode(padded),
      R"({"binding":{"version":1,"resource":"detections","camera_id":"gate-1","mode":"ingest"},"from_ms":-5})");
}

TEST(CursorTest, EqualityComparesEveryMemberExactly) {
  const Cursor base = cursorAfter(NewCursor("cam-7", "edge", 100), MakeDetection("7", 200));
  Cursor other_id = base;
  other_id.AfterID = "07";
  Cursor other_time = base;
  other_time.FromMS = 201;
  Cursor other_version = base;
  other_version.Binding.Version = 2;
  struct Case {
    const char* name;
    Cursor other;
    bool equal;
  } cases[] = {
      {"same", cursorAfter(NewCursor("cam-7", "edge", 0), MakeDetection("7", 200)), true},
      {"id 07", other_id, false},
      {"time", other_time, false},
      {"version", other_version, false},
      {"no source", cursorAfter(NewCursor("cam-7", "", 100), MakeDetection("7", 200)), false},
      {"other source", cursorAfter(NewCursor("cam-7", "Edge", 100), MakeDetection("7", 200)),
       false},
      {"camera case", cursorAfter(NewCursor("Cam-7", "edge", 100), MakeDetection("7", 200)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(base == c.other, c.equal) << c.name;
}

TEST(CursorTest, CursorAfterTakesTimeAndIdAsTheyCome) {
  const Cursor start = NewCursor("cam-7", "edge", 5000);

  Cursor moved = cursorAfter(start, MakeDetection("812", 6000));
  EXPECT_EQ(moved.Binding, start.Binding);
  EXPECT_EQ(moved.FromMS, 6000);
  EXPECT_EQ(moved.AfterID, "812");
  EXPECT_EQ(cursorAfter(moved, MakeDetection("812", 6000)), moved);

  Cursor back = cursorAfter(moved, MakeDetection("813", 10));
  EXPECT_EQ(back.FromMS, 10);
  EXPECT_EQ(back.AfterID, "813");

  EXPECT_EQ(cursorAfter(moved, MakeDetection("abc", 7000)).AfterID, "abc");
  EXPECT_EQ(start.FromMS, 5000);  // the argument is left as it was
}

TEST(CursorTest, WritesTheDocument) {
  struct Case {
    Cursor cursor;
    std::string_view want;
  } cases[] = {
      {cursorAfter(NewCursor("gate-1", "edge", 0), MakeDetection("90817", 1718000123456)),
       R"({"binding":{"version":1,"resource":"detections","camera_id":"gate-1","source":"edge","mode":"ingest"},"from_ms":1718000123456,"after_id":"90817"})"},
      {NewCursor("gate-1", "", 1717999063456),
       R"({"binding":{"version":1,"resource":"detections","camera_id":"gate-1","mode":"ingest"},"from_ms":1717999063456})"},
      {cursorAfter(NewCursor("gate-1", "", 1), MakeDetection("", 2)),
       R"({"binding":{"version":1,"resource":"detections","camera_id":"gate-1","mode":"ingest"},"from_ms":2})"},
      {cursorAfter(NewCursor("<g>", "", 1), MakeDetection("abc", 2)),
       R"({"binding":{"version":1,"resource":"detections","camera_id":"\u003cg\u003e","mode":"ingest"},"from_ms":2,"after_id":"abc"})"},
      {Cursor{}, R"({"binding":{"version":0,"resource":"","camera_id":"","mode":""},"from_ms":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.cursor), c.want);
}

TEST(CursorTest, ReadsBackWhatItWrites) {
  const Cursor cursors[] = {
      cursorAfter(NewCursor("gate-1", "edge", 0), MakeDetection("90817", 1718000123456)),
      NewCursor("gate-1", "", INT64_MIN),
      cursorAfter(NewCursor("a\"b\\c\xe2\x80\xa8", "", 0), MakeDetection("+12", INT64_MAX)),
  };
  for (const Cursor& want : cursors) {
    Cursor got;
    auto decoded = base::DecodeJsonObject(Encode(want), base::JsonMode::kWholeText,
                                          [&got](base::JsonFields& f) { DescribeJson(f, got); });
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(got, want) << Encode(want);
  }
}

TEST(CursorTest, ReadingChecksTypesAndKeepsMissingMembersEmpty) {
  struct Case {
    std::string_view text;
    bool ok;
    Cursor want;
  } cases[] = {
      {"{}", true, Cursor{}},
      {R"({"from_ms":null,"after_id":null,"binding":null})", true, Cursor{}},
      {R"({"FROM_MS":5,"Binding":{"Camera_ID":"x"},"other":[1]})", true,
       Cursor{{0, "", "x", "", ""}, 5, ""}},
      {R"({"binding":[]})", false, {}},
      {R"({"binding":"gate-1"})", false, {}},
      {R"({"from_ms":1.5})", false, {}},
      {R"({"from_ms":"5"})", false, {}},
      {R"({"from_ms":9223372036854775808})", false, {}},
      {R"({"after_id":12})", false, {}},
      {R"({"binding":{"version":"1"}})", false, {}},
  };
  for (const Case& c : cases) {
    Cursor got;
    auto decoded = base::DecodeJsonObject(c.text, base::JsonMode::kWholeText,
                                          [&got](base::JsonFields& f) { DescribeJson(f, got); });
    EXPECT_EQ(decoded.has_value(), c.ok) << c.text;
    if (decoded && c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace exporter
