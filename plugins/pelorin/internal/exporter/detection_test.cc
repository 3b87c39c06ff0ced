#include "plugins/pelorin/internal/exporter/detection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace exporter {
namespace {

TEST(DecodeDetections, ReadsEveryField) {
  base::Result<std::vector<Detection>> page = DecodeDetections(
      R"([{"id":"812","time_ms":1700000000123,"playback_ms":-4,"channel":2,)"
      R"("event_type":"object","label":"person","confidence":0.91,"source":"door",)"
      R"("snapshot_url":"/api/plugin/detections/cam-7/812/snapshot.jpg"},)"
      R"({"id":"813","time_ms":9223372036854775807,"channel":-9223372036854775808,"confidence":1}])");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  const Detection& d = (*page)[0];
  EXPECT_EQ(d.ID, "812");
  EXPECT_EQ(d.TimeMS, 1700000000123);
  EXPECT_EQ(d.PlaybackMS, -4);
  EXPECT_EQ(d.Channel, 2);
  EXPECT_EQ(d.EventType, "object");
  EXPECT_EQ(d.Label, "person");
  EXPECT_EQ(d.Confidence, 0.91);
  EXPECT_EQ(d.Source, "door");
  EXPECT_EQ(d.SnapshotURL, "/api/plugin/detections/cam-7/812/snapshot.jpg");
  const Detection& e = (*page)[1];
  EXPECT_EQ(e.ID, "813");
  EXPECT_EQ(e.TimeMS, INT64_MAX);
  EXPECT_EQ(e.Channel, INT64_MIN);
  EXPECT_EQ(e.Confidence, 1.0);
  EXPECT_EQ(e.PlaybackMS, 0);
  EXPECT_EQ(e.Label, "");
}

TEST(DecodeDetections, PageShapes) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::vector<std::string> ids;  // when ok
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"empty array", "[]", true, {}, {}},
      {"null", "null", true, {}, {}},
      {"white space around", " \n[ ]\t", true, {}, {}},
      {"trailing text ignored", R"([{"id":"1"}] trailing {"id":"2")", true, {"1"}, {""}},
      {"second value ignored", R"([{"id":"1"}][{"id":"2"}])", true, {"1"}, {""}},
      {"keys matched without regard to case",
       R"([{"ID":"7","Label":"car","TIME_MS":5,"Snapshot_URL":"/x"}])",
       true,
       {"7"},
       {"car"}},
      {"upper-case key", R"([{"LABEL":"dog"}])", true, {""}, {"dog"}},
      {"unknown keys ignored",
       R"([{"id":"1","camera":"cam-8","extra":{"a":[1,{"b":null}]}}])",
       true,
       {"1"},
       {""}},
      {"nulls leave fields empty",
       R"([{"id":null,"time_ms":null,"label":null,"confidence":null}])",
       true,
       {""},
       {""}},
      {"later duplicate wins", R"([{"label":"a","label":"b"}])", true, {""}, {"b"}},
      {"invalid UTF-8 reads as U+FFFD",
       "[{\"label\":\"a\xff"
       "b\",\"id\":\"\xc3\"}]",
       true,
       {"\xEF\xBF\xBD"},
       {"a\xEF\xBF\xBD"
        "b"}},
      {"empty body", "", false, {}, {}},
      {"white space only", "  \n", false, {}, {}},
      {"unclosed array", R"([{"id":"1"})", false, {}, {}},
      {"unclosed string", R"([{"id":"1)", false, {}, {}},
      {"html", "<html>busy</html>", false, {}, {}},
      {"object instead of array", R"({"id":"1"})", false, {}, {}},
      {"string instead of array", R"("[]")", false, {}, {}},
      {"element not an object", "[1]", false, {}, {}},
      {"time_ms with a fraction", R"([{"id":"1"},{"id":"2","time_ms":1.5}])", false, {}, {}},
      {"time_ms 1.0", R"([{"time_ms":1.0}])", false, {}, {}},
      {"time_ms with an exponent", R"([{"time_ms":1e3}])", false, {}, {}},
      {"time_ms past int64", R"([{"time_ms":9223372036854775808}])", false, {}, {}},
      {"time_ms below int64", R"([{"time_ms":-9223372036854775809}])", false, {}, {}},
      {"channel as a string", R"([{"channel":"2"}])", false, {}, {}},
      {"id as a number", R"([{"id":812}])", false, {}, {}},
      {"confidence as a string", R"([{"confidence":"0.9"}])", false, {}, {}},
      {"label as a bool", R"([{"label":true}])", false, {}, {}},
      {"label as an object", R"([{"label":{}}])", false, {}, {}},
      {"bad literal", "[nul]", false, {}, {}},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Detection>> page = DecodeDetections(c.body);
    if (!c.ok) {
      EXPECT_FALSE(page.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().message();
    std::vector<std::string> ids, labels;
    for (const Detection& d : *page) {
      ids.push_back(d.ID);
      labels.push_back(d.Label);
    }
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(labels, c.labels) << c.name;
  }
}

TEST(DecodeDetections, ManyElementsKeepTheirOwnFields) {
  std::string body = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) body += ',';
    body += R"({"label":"l)" + std::to_string(i) + R"(","id":")" + std::to_string(i) +
            R"(","time_ms":)" + std::to_string(i) + "}";
  }
  body += "]";
  base::Result<std::vector<Detection>> page = DecodeDetections(body);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    const Detection& d = (*page)[static_cast<std::size_t>(i)];
    ASSERT_EQ(d.ID, std::to_string(i));
    ASSERT_EQ(d.Label, "l" + std::to_string(i));
    ASSERT_EQ(d.TimeMS, i);
  }
}

TEST(DecodeDetections, AtMostTenThousandDetectionsAPage) {
  auto page_of = [](std::size_t n, const std::string& last) {
    std::string body = "[";
    for (std::size_t i = 1; i < n; ++i) body += "{},";
    return body + last + "]";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"exactly the cap", page_of(kMaxDetectionsPerPage, "{}"), ""},
      {"one more", page_of(kMaxDetectionsPerPage + 1, "{}"),
       "page holds more than 10000 detections"},
      // Nothing past the first record beyond the cap is read.
      {"one more, with a type error", page_of(kMaxDetectionsPerPage + 1, R"({"time_ms":"x"})"),
       "page holds more than 10000 detections"},
      {"one more as null, then no end",
       page_of(kMaxDetectionsPerPage + 1, "null").substr(0, 30005) + ",{\"x\":[1,",
       "page holds more than 10000 detections"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Detection>> page = DecodeDetections(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().message();
      EXPECT_EQ(page->size(), kMaxDetectionsPerPage) << c.name;
    } else {
      ASSERT_FALSE(page.has_value()) << c.name;
      EXPECT_EQ(page.error().message(), c.error) << c.name;
    }
  }
}

// Bodies a broken or hostile host could send, each as large as a page can be.

TEST(DecodeDetections, HostileBodiesFailOrDecode) {
  const std::size_t n = kMaxDetectionPageBytes;
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  std::string deep_ignored =
      R"([{"id":"1","x":)" + std::string(n / 4, '[') + std::string(n / 4, ']') + "}]";
  const Case cases[] = {
      {"open arrays", std::string(n, '['), false},
      {"open objects in an element", R"([{"x":)" + std::string(n / 2, '{'), false},
      {"open objects under ignored keys",
       "[" +
           [&] {
             std::string s;
             while (s.size() < n) s += R"({"a":)";
             return s;
           }(),
       false},
      {"deep value under an ignored key", deep_ignored, true},
      {"unterminated string", R"([{"label":")" + std::string(n, 'a'), false},
      {"long label", R"([{"label":")" + std::string(n - 20, 'a') + R"("}])", true},
      {"invalid UTF-8 throughout", R"([{"label":")" + std::string(n - 20, '\xff') + R"("}])", true},
      {"lone surrogate escapes",
       R"([{"label":")" +
           [&] {
             std::string s;
             while (s.size() < n - 20) s += "\\ud800";
             return s;
           }() +
           R"("}])",
       true},
      {"NUL bytes", std::string(n, '\0'), false},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Detection>> page = DecodeDetections(c.body);
    EXPECT_EQ(page.has_value(), c.ok)
        << c.name << ": " << (page ? std::string() : page.error().message());
  }
}

TEST(DetectionJson, WritesAllNineMembersInOrder) {
  Detection d{.ID = "812",
              .TimeMS = 1700000000123,
              .PlaybackMS = -4,
              .Channel = 2,
              .EventType = "object",
              .Label = "<a&b>",
              .Confidence = 0.91,
              .Source = "door \"1\"",
              .SnapshotURL = "/api/plugin/detections/cam-7/812/snapshot.jpg"};
  std::string out;
  base::JsonWriter w(out);
  WriteJson(w, d);
  ASSERT_TRUE(w.status().has_value());
  EXPECT_EQ(
      out,
      R"({"id":"812","time_ms":1700000000123,"playback_ms":-4,"channel":2,)"
      R"("event_type":"object","label":"\u003ca\u0026b\u003e","confidence":0.91,)"
      R"("source":"door \"1\"","snapshot_url":"/api/plugin/detections/cam-7/812/snapshot.jpg"})");

  out.clear();
  base::JsonWriter empty(out);
  WriteJson(empty, Detection{});
  EXPECT_EQ(out, R"({"id":"","time_ms":0,"playback_ms":0,"channel":0,"event_type":"","label":"",)"
                 R"("confidence":0,"source":"","snapshot_url":""})");
}

}  // namespace
}  // namespace exporter
