/*
 * Builds and advances export cursors and maps them to and from JSON. The writer and the reader
 * name the same three keys, so a key changed in one has to change in the other, or saved cursors
 * no longer load back equal.
 */
#include "plugins/pelorin/internal/exporter/cursor.h"

namespace exporter {

Cursor NewCursor(std::string_view cameraID, std::string_view source, std::int64_t fromMS) {
  Cursor cursor;
  cursor.Binding = sidecar::NewDetectionFeedBinding(cameraID, source);
  cursor.FromMS = fromMS;
  return cursor;
}

Cursor cursorAfter(const Cursor& cursor, const Detection& detection) {
  Cursor next = cursor;
  next.FromMS = detection.TimeMS;
  next.AfterID = detection.ID;
  return next;
}

void WriteJson(base::JsonWriter& w, const Cursor& cursor) {
  w.BeginObject();
  w.Key("binding");
  sidecar::WriteJson(w, cursor.Binding);
  w.Key("from_ms");
  w.Int(cursor.FromMS);
  // A cursor without an id reads back equal, as a missing member leaves AfterID empty.
  if (!cursor.AfterID.empty()) {
    w.Key("after_id");
    w.String(cursor.AfterID);
  }
  w.EndObject();
}

void DescribeJson(base::JsonFields& fields, Cursor& cursor) {
  sidecar::FeedBinding* binding = &cursor.Binding;
  fields.Object("binding", [binding](base::JsonFields& f) { sidecar::DescribeJson(f, *binding); });
  fields.Int("from_ms", &cursor.FromMS);
  fields.Text("after_id", &cursor.AfterID);
}

}  // namespace exporter
