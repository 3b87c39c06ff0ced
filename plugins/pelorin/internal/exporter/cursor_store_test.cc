/*
 * Tests loading and saving of the cursor against real files in temporary directories. A table of
 * stored documents drives LoadCursor through its three outcomes: the stored cursor, a fresh one,
 * or an error. Further tests cover a path that cannot be read, a round trip through SaveCursor and
 * a save that fails. The two helpers build the file text and the expected cursor separately, so
 * the table checks the JSON form without relying on the writer.
 */
#include "plugins/pelorin/internal/exporter/cursor_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "testing/file_text.h"
#include "testing/temp_dir.h"

namespace exporter {
namespace {

using testing_support::ReadFileText;
using testing_support::TempDir;
using testing_support::WriteFileText;

// A stored cursor document for `camera_json` (the quoted camera id, with an
// optional "source" member after it).
std::string StoredDocument(std::string_view camera_json, std::int64_t version, std::int64_t from_ms,
                           std::string_view after_id_json) {
  // Pieces are spliced in as raw JSON, without quoting or escaping, so a case can store a wrong
  // type or an extra member. A camera_json of "gate-1","source":"edge" puts the source between
  // camera_id and mode.
  std::string doc = R"({"binding":{"version":)" + std::to_string(version) +
                    R"(,"resource":"detections","camera_id":)" + std::string(camera_json) +
                    R"(,"mode":"ingest"},"from_ms":)" + std::to_string(from_ms);
  // The caller supplies the quotes: "42" in quotes is a valid id, while a bare 42 is a JSON number
  // and has to fail decoding. Empty text leaves the member out.
  if (!after_id_json.empty()) doc += R"(,"after_id":)" + std::string(after_id_json);
  return doc + "}\n";
}

Cursor StoredCursor(std::string_view camera, std::string_view source, std::int64_t from_ms,
                    std::string_view after_id) {
  // Going through NewCursor gives the binding that LoadCursor expects for the same camera and
  // source. The id is then set as written, so "+12" and "012" must come back unnormalised to
  // compare equal.
  Cursor c = NewCursor(camera, source, from_ms);
  c.AfterID = after_id;
  return c;
}

// The table also pins the order of the checks. With an initial time of -1, the file "{" gives the
// decode error, but a stored from_ms of -1 gives the error about the initial time. Next come the
// stored from_ms, then after_id, and the feed comparison is last, so a bad id under gate-2 is an
// error and not a fresh start.
TEST(CursorStoreTest, LoadCursorConditions) {
  const std::string kDecode = "decode cursor: ";
  const std::string kAfterID = "decode cursor: after_id must be a positive integer string";
  const std::string kFromMS = "decode cursor: from_ms must be non-negative";
  const std::string kInitial = "initial from_ms must be non-negative";
  // Starts at 5000, while the stored documents hold other times such as 1000 or 0, so a fresh
  // cursor can't be mistaken for an accepted one.
  const Cursor kFresh = NewCursor("gate-1", "", 5000);

  // The defaults describe a plain load for gate-1 without a source, and a case names just what
  // differs. The id cases sit on both sides of the signed 64-bit limit: 9223372036854775807 is
  // accepted and 9223372036854775808 is refused.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no cursor file
    std::string camera = "gate-1";
    std::string source = "";
    std::int64_t initial = 5000;
    // An error: a text ending in ": " is the prefix of a wrapped error; any
    // other text is the exact message of a plain error.
    std::string error = "";
    // Compared only when error is empty, so error cases leave it out.
    Cursor want = {};
  } cases[] = {
      {.name = "missing file", .file = std::nullopt, .want = kFresh},
      {.name = "empty object", .file = "{}", .want = kFresh},
      {.name = "null", .file = "null", .want = kFresh},
      {.name = "zero bytes", .file = "", .error = kDecode},
      {.name = "trailing text",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "") + "x",
       .error = kDecode},
      {.name = "NUL and text after the document",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"42\"") + "\n" + std::string(1, '\0') + "x",
       .error = kDecode},
      {.name = "from_ms text", .file = R"({"from_ms":"1000"})", .error = kDecode},
      {.name = "binding text", .file = R"({"binding":"gate-1"})", .error = kDecode},
      {.name = "after_id number",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "42"),
       .error = kDecode},
      {.name = "matching",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"42\""),
       .want = StoredCursor("gate-1", "", 1000, "42")},
      {.name = "matching without id",
       .file = StoredDocument("\"gate-1\"", 1, 0, ""),
       .want = StoredCursor("gate-1", "", 0, "")},
      {.name = "matching padded camera",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"42\""),
       .camera = " gate-1\t",
       .want = StoredCursor("gate-1", "", 1000, "42")},
      {.name = "after_id max",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"9223372036854775807\""),
       .want = StoredCursor("gate-1", "", 1000, "9223372036854775807")},
      {.name = "after_id +12",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"+12\""),
       .want = StoredCursor("gate-1", "", 1000, "+12")},
      {.name = "after_id 012",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"012\""),
       .want = StoredCursor("gate-1", "", 1000, "012")},
      {.name = "after_id 0",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"0\""),
       .error = kAfterID},
      {.name = "after_id +0",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"+0\""),
       .error = kAfterID},
      {.name = "after_id -3",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"-3\""),
       .error = kAfterID},
      {.name = "after_id abc",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"abc\""),
       .error = kAfterID},
      {.name = "after_id blank 12",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\" 12\""),
       .error = kAfterID},
      {.name = "after_id 12 blank",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"12 \""),
       .error = kAfterID},
      {.name = "after_id sign only",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"+\""),
       .error = kAfterID},
      {.name = "after_id hex",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"0x1f\""),
       .error = kAfterID},
      {.name = "after_id 2^63",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"9223372036854775808\""),
       .error = kAfterID},
      {.name = "after_id twenty digits",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"12345678901234567890\""),
       .error = kAfterID},
      {.name = "after_id bad, other camera",
       .file = StoredDocument("\"gate-2\"", 1, 1000, "\"abc\""),
       .error = kAfterID},
      {.name = "from_ms -1, other camera",
       .file = StoredDocument("\"gate-2\"", 1, -1, "\"42\""),
       .error = kFromMS},
      {.name = "from_ms -1 before bad after_id",
       .file = StoredDocument("\"gate-1\"", 1, -1, "\"abc\""),
       .error = kFromMS},
      {.name = "camera with leading blank",
       .file = StoredDocument("\" gate-1\"", 1, 1000, "\"42\""),
       .want = kFresh},
      {.name = "camera case",
       .file = StoredDocument("\"Gate-1\"", 1, 1000, "\"42\""),
       .want = kFresh},
      {.name = "version 2",
       .file = StoredDocument("\"gate-1\"", 2, 1000, "\"42\""),
       .want = kFresh},
      {.name = "version 0",
       .file = StoredDocument("\"gate-1\"", 0, 1000, "\"42\""),
       .want = kFresh},
      {.name = "stored source, none configured",
       .file = StoredDocument("\"gate-1\",\"source\":\"edge\"", 1, 1000, "\"42\""),
       .want = kFresh},
      {.name = "no stored source, one configured",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"42\""),
       .source = "edge",
       .want = NewCursor("gate-1", "edge", 5000)},
      {.name = "same source",
       .file = StoredDocument("\"gate-1\",\"source\":\"edge\"", 1, 1000, "\"42\""),
       .source = " edge ",
       .want = StoredCursor("gate-1", "edge", 1000, "42")},
      {.name = "negative initial, no file", .file = std::nullopt, .initial = -1, .error = kInitial},
      {.name = "negative initial, undecodable file", .file = "{", .initial = -1, .error = kDecode},
      {.name = "negative initial, matching file",
       .file = StoredDocument("\"gate-1\"", 1, 1000, "\"42\""),
       .initial = -1,
       .error = kInitial},
      {.name = "negative initial, malformed file",
       .file = StoredDocument("\"gate-1\"", 1, -1, "\"42\""),
       .initial = -1,
       .error = kInitial},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that no file from an earlier case is found where a missing
    // one is expected.
    TempDir dir;
    const std::string path = dir.path() + "/cursor.json";
    // Tests whether there is a text, not whether it is empty: the "zero bytes" case writes an
    // empty file and expects a decode error, while nullopt writes nothing and expects a fresh
    // cursor.
    if (c.file) WriteFileText(path, *c.file);

    // Padding is dropped from the configured names but not from the stored ones. A configured "
    // gate-1\t" accepts a stored "gate-1", whereas a stored " gate-1" counts as another feed.
    base::Result<Cursor> got = LoadCursor(path, c.camera, c.source, c.initial);

    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test, so later cases don't run; it also keeps the next
      // line from dereferencing an error result.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      // Errors from reading or decoding keep the underlying error as their cause; the checks made
      // in LoadCursor itself have none.
      EXPECT_NE(got.error().cause(), nullptr);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().cause(), nullptr);
    }
    // Loading never writes.
    if (c.file) {
      // Holds for refused files and for those of another feed too: a fresh cursor reaches the disk
      // only through SaveCursor.
      EXPECT_EQ(ReadFileText(path), *c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST(CursorStoreTest, UnreadableFileIsAReadError) {
  TempDir dir;
  // A directory at the cursor's path exists but can't be read as a file. It must give a read error
  // and not pass for a missing file, which would restart the export from the initial time.
  std::filesystem::create_directory(dir.path() + "/cursor.json");
  base::Result<Cursor> got = LoadCursor(dir.path() + "/cursor.json", "gate-1", "", 5000);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("read cursor: ")) << got.error().message();
}

TEST(CursorStoreTest, SavedCursorLoadsBackEqual) {
  TempDir dir;
  // The state directory doesn't exist yet, so the save has to create it.
  const std::string path = dir.path() + "/state/cursor.json";
  Cursor cursor = NewCursor(" gate-1 ", "edge", 1717999063456);
  // Two steps show that each one replaces both time and id while the binding is carried along.
  // Only 1718000123456 and "90817" are left at the end.
  for (auto [id, time] : {std::pair{"90816", 1718000000000}, std::pair{"90817", 1718000123456}}) {
    Detection d;
    d.ID = id;
    d.TimeMS = time;
    cursor = cursorAfter(cursor, d);
  }

  ASSERT_TRUE(SaveCursor(path, cursor));
  // Compares the exact bytes: the member order, the camera id without its blanks and the closing
  // newline. A change here alters the format of files already on disk.
  EXPECT_EQ(
      ReadFileText(path),
      R"({"binding":{"version":1,"resource":"detections","camera_id":"gate-1","source":"edge","mode":"ingest"},"from_ms":1718000123456,"after_id":"90817"})"
      "\n");

  // The initial time of 5000 would show up in the comparison if the stored binding failed to match
  // and a fresh cursor came back.
  base::Result<Cursor> back = LoadCursor(path, "gate-1", "edge", 5000);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cursor);
}

TEST(CursorStoreTest, SaveErrorComesBackUnchanged) {
  TempDir dir;
  // A regular file stands where the save needs a directory, so creating the directory fails before
  // any cursor is written.
  WriteFileText(dir.path() + "/file", "x");
  base::Status saved = SaveCursor(dir.path() + "/file/cursor.json", NewCursor("gate-1", "", 1));
  ASSERT_FALSE(saved);
  // The message begins with the text of the failed step, as SaveCursor puts no prefix of its own
  // in front.
  EXPECT_TRUE(saved.error().message().starts_with("create cursor directory: "))
      << saved.error().message();
}

}  // namespace
}  // namespace exporter
