// Detection pages as a host may send them. Any body decodes or fails with a
// message; a decoded page holds valid UTF-8 texts and finite confidences,
// survives being written and read again, and does not change when more
// bytes follow its first value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "plugins/internal/base/json_writer.h"
#include "plugins/pelorin/internal/exporter/detection.h"

namespace {

using exporter::Detection;

// Equal values; the sign of a zero does not come back from the reader, which
// gets "-0" from the parser as the integer 0.
bool SameNumber(double a, double b) { return a == b; }

bool SameDetection(const Detection& a, const Detection& b) {
  return a.ID == b.ID && a.TimeMS == b.TimeMS && a.PlaybackMS == b.PlaybackMS &&
         a.Channel == b.Channel && a.EventType == b.EventType && a.Label == b.Label &&
         SameNumber(a.Confidence, b.Confidence) && a.Source == b.Source &&
         a.SnapshotURL == b.SnapshotURL;
}

bool SamePage(const std::vector<Detection>& a, const std::vector<Detection>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!SameDetection(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  base::Result<std::vector<Detection>> page = exporter::DecodeDetections(body);
  if (!page) {
    FUZZ_CHECK(!page.error().message().empty(), "decode failed without a message");
    return 0;
  }

  for (const Detection& d : *page) {
    for (const std::string* text : {&d.ID, &d.EventType, &d.Label, &d.Source, &d.SnapshotURL}) {
      FUZZ_CHECK(fuzz::IsUtf8(*text), "decoded text is not UTF-8: " + fuzz::Show(*text));
    }
    FUZZ_CHECK(std::isfinite(d.Confidence), "decoded confidence is not finite");
  }

  std::string written;
  base::JsonWriter w(written);
  w.BeginArray();
  for (const Detection& d : *page) exporter::WriteJson(w, d);
  w.EndArray();
  FUZZ_CHECK(w.status().has_value(),
             "writing a decoded page failed: " + w.status().error().message());
  base::Result<std::vector<Detection>> again = exporter::DecodeDetections(written);
  FUZZ_CHECK(again.has_value(), "a written page does not decode: " + again.error().message() +
                                    "\n  text: " + fuzz::Show(written));
  FUZZ_CHECK(SamePage(*page, *again), "page changed on write and read: " + fuzz::Show(written));

  std::string extended(body);
  extended += "\n]}\xff,{\"id\":";
  base::Result<std::vector<Detection>> tail = exporter::DecodeDetections(extended);
  FUZZ_CHECK(tail.has_value() && SamePage(*page, *tail),
             "bytes after the first value changed the page");
  return 0;
}
