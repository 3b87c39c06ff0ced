#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "plugins/pelorin/internal/exporter/detection.h"
#include "plugins/pelorin/internal/exporter/exporter.h"
#include "testing/gtest_support.h"
#include "testing/recording_server.h"

namespace exporter {
namespace {

using testing_support::ClosedURL;
using testing_support::OnlyRequest;
using testing_support::RecordedRequest;
using testing_support::RecordingServer;

Cursor At(std::int64_t from_ms, std::string after_id = "") {
  Cursor c;
  c.FromMS = from_ms;
  c.AfterID = std::move(after_id);
  return c;
}

TEST(DetectionsURL, BuildsPathAndSortedQuery) {
  struct Case {
    std::string name;
    std::string base;
    std::string camera;
    std::string source;
    Cursor cursor;
    std::int64_t limit;
    std::string want;
  };
  const std::string q0 = "cursor=ingest&from=0&limit=100&order=asc";
  const Case cases[] = {
      {"position after an id, with source", "http://127.0.0.1:9000/", "cam-7", "door",
       At(1500, "42"), 100,
       "http://127.0.0.1:9000/api/plugin/detections/cam-7"
       "?after_id=42&cursor=ingest&from=1500&limit=100&order=asc&source=door"},
      {"path prefix and base query", "http://127.0.0.1:9000/gateway?site=2", "cam-7", "  ", At(0),
       100, "http://127.0.0.1:9000/gateway/api/plugin/detections/cam-7?" + q0 + "&site=2"},
      {"no path", "http://h:1", "cam-7", "", At(0), 100,
       "http://h:1/api/plugin/detections/cam-7?" + q0},
      {"slashes after the host", "http://h:1///", "cam-7", "", At(0), 100,
       "http://h:1/api/plugin/detections/cam-7?" + q0},
      {"prefix with slash", "http://h:1/gateway/", "cam-7", "", At(0), 100,
       "http://h:1/gateway/api/plugin/detections/cam-7?" + q0},
      {"prefix with slashes before the query", "http://h:1/gateway///?site=2", "cam-7", "", At(0),
       100, "http://h:1/gateway/api/plugin/detections/cam-7?" + q0 + "&site=2"},
      {"slash after the query", "http://h:1/gateway?site=2/", "cam-7", "", At(0), 100,
       "http://h:1/gateway/api/plugin/detections/cam-7?" + q0 + "&site=2"},
      {"inner slashes kept", "http://h:1/a//b/", "cam-7", "", At(0), 100,
       "http://h:1/a//b/api/plugin/detections/cam-7?" + q0},
      {"escaped prefix kept", "http://h:1/p%20q/", "cam-7", "", At(0), 100,
       "http://h:1/p%20q/api/plugin/detections/cam-7?" + q0},
      {"base query merged: limit replaced, after_id and source kept",
       "http://h:1/?zeta=1&limit=7&alpha=b&alpha=a&after_id=9&source=x", "cam-7", " ", At(0), 25,
       "http://h:1/api/plugin/detections/cam-7?after_id=9&alpha=b&alpha=a&cursor=ingest&from=0"
       "&limit=25&order=asc&source=x&zeta=1"},
      {"base after_id and source replaced when set",
       "http://h:1/?after_id=9&after_id=10&source=x&cursor=old&order=desc&from=3", "cam-7", "door",
       At(5, "11"), 100,
       "http://h:1/api/plugin/detections/cam-7?after_id=11&cursor=ingest&from=5&limit=100"
       "&order=asc&source=door"},
      {"keys in byte order", "http://h:1/?b=1&_=2&B=3&a=4", "cam-7", "", At(0), 100,
       "http://h:1/api/plugin/detections/cam-7?B=3&_=2&a=4&b=1&" + q0},
      {"base query form-decoded and re-encoded", "http://h:1/?q=a+b%20c&e=%7E%2D%2b&flag&&=v",
       "cam-7", "", At(0), 100,
       "http://h:1/api/plugin/detections/cam-7"
       "?=v&cursor=ingest&e=~-%2B&flag=&from=0&limit=100&order=asc&q=a+b+c"},
      {"source trimmed", "http://h:1", "cam-7", " \tdoor\u00a0\n", At(0), 100,
       "http://h:1/api/plugin/detections/cam-7?" + q0 + "&source=door"},
      {"values form-escaped", "http://h:1", "cam-7", "a&b=c+d é/", At(-5, " 4 2 "), 100,
       "http://h:1/api/plugin/detections/cam-7?after_id=+4+2+&cursor=ingest&from=-5&limit=100"
       "&order=asc&source=a%26b%3Dc%2Bd+%C3%A9%2F"},
      {"reserved characters in the camera id", "http://h:1", "a b/c?d#e%f", "", At(0), 100,
       "http://h:1/api/plugin/detections/a%20b%2Fc%3Fd%23e%25f?" + q0},
      {"unreserved camera id kept", "http://h:1", "Cam_7.x~y-z", "", At(0), 100,
       "http://h:1/api/plugin/detections/Cam_7.x~y-z?" + q0},
      {"non-ASCII camera id", "http://h:1", "kamera-ü", "", At(0), 100,
       "http://h:1/api/plugin/detections/kamera-%C3%BC?" + q0},
      {"camera id . is no dot segment", "http://h:1", ".", "", At(0), 100,
       "http://h:1/api/plugin/detections/%2E?" + q0},
      {"camera id .. is no dot segment", "http://h:1", "..", "", At(0), 100,
       "http://h:1/api/plugin/detections/%2E%2E?" + q0},
      {"camera id ... is a plain segment", "http://h:1", "...", "", At(0), 100,
       "http://h:1/api/plugin/detections/...?" + q0},
      {"scheme lower-cased, user information kept", "HTTPS://u:p%40@Host:1/x", "cam-7", "", At(0),
       100, "https://u:p%40@Host:1/x/api/plugin/detections/cam-7?" + q0},
      {"no fragment", "http://h:1/x?a=1#frag", "cam-7", "", At(0), 100,
       "http://h:1/x/api/plugin/detections/cam-7?a=1&" + q0},
      {"empty query before a fragment", "http://h:1/x?#frag", "cam-7", "", At(0), 100,
       "http://h:1/x/api/plugin/detections/cam-7?" + q0},
  };
  for (const Case& c : cases) {
    Exporter e;
    e.TESKBaseURL = c.base;
    e.CameraID = c.camera;
    e.Source = c.source;
    base::Result<std::string> url = e.detectionsURL(c.cursor, c.limit);
    ASSERT_TRUE(url.has_value()) << c.name << ": " << url.error().message();
    EXPECT_EQ(*url, c.want) << c.name;
  }
}

TEST(DetectionsURL, UnparsableBaseURL) {
  for (const char* base : {"http://[bad", "", "/", "no scheme", "http://h:1/a b"}) {
    Exporter e;
    e.TESKBaseURL = base;
    e.CameraID = "cam-7";
    base::Result<std::string> url = e.detectionsURL(At(0), 100);
    ASSERT_FALSE(url.has_value()) << base;
    EXPECT_TRUE(url.error().message().starts_with("parse tesk_base_url: "))
        << url.error().message();
    ASSERT_NE(url.error().cause(), nullptr) << base;
    EXPECT_EQ(url.error().message(), "parse tesk_base_url: " + url.error().cause()->message());
  }
}

class FetchDetections : public ::testing::Test {
 protected:
  FetchDetections() {
    exporter_.TESKBaseURL = host_.url();
    exporter_.TESKToken = "tok";
    exporter_.WebhookURL = "http://127.0.0.1:1/hook";
    exporter_.CameraID = "cam-7";
  }

  RecordingServer host_;
  Exporter exporter_;
};

TEST_F(FetchDetections, GetsThePageWithTheBearerToken) {
  host_.Answer(200, R"([{"id":"812","label":"person"},{"id":"813","label":"car"}])",
               "application/json");
  auto page = exporter_.fetchDetections(base::Context(), At(1500, "811"), 100);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ID, "812");
  EXPECT_EQ((*page)[1].Label, "car");

  RecordedRequest request = OnlyRequest(host_);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(
      request.target,
      "/api/plugin/detections/cam-7?after_id=811&cursor=ingest&from=1500&limit=100&order=asc");
  EXPECT_EQ(request.Header("Authorization"), std::vector<std::string>{"Bearer tok"});
}

TEST_F(FetchDetections, TokenTrimmedOrLeftOut) {
  struct Case {
    std::string token;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"tok", {"Bearer tok"}},
      {" \ttok \n", {"Bearer tok"}},
      {"", {}},
      {" \t", {}},
  };
  host_.Answer(200, "[]");
  for (const Case& c : cases) {
    host_.Clear();
    exporter_.TESKToken = c.token;
    auto page = exporter_.fetchDetections(base::Context(), At(0), 100);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(OnlyRequest(host_).Header("Authorization"), c.want) << "\"" << c.token << "\"";
  }
}

TEST_F(FetchDetections, StatusAndBody) {
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // empty: success
    std::size_t want_count = 0;
  };
  const Case cases[] = {
      {200, "[]", ""},
      {200, "null", ""},
      {202, R"([{"id":"1"}])", "", 1},
      {299, R"([{"id":"1"},{"id":"2"}])", "", 2},
      {404, R"([{"id":"1"}])", "fetch detections: HTTP 404"},
      {500, "", "fetch detections: HTTP 500"},
      {302, "", "fetch detections: HTTP 302"},  // no Location: nothing to follow
      {204, "", "decode detections: "},
      {200, "", "decode detections: "},
      {200, "[{\"id\":\"1\",\"time_ms\":1.5}]", "decode detections: "},
      {200, "<html>", "decode detections: "},
  };
  for (const Case& c : cases) {
    host_.Answer(c.status, c.body, c.body.empty() ? "" : "application/json");
    auto page = exporter_.fetchDetections(base::Context(), At(0), 100);
    if (c.want_error.empty()) {
      ASSERT_TRUE(page.has_value()) << c.status << ": " << page.error().message();
      EXPECT_EQ(page->size(), c.want_count) << c.status;
      continue;
    }
    ASSERT_FALSE(page.has_value()) << c.status << " " << c.body;
    const base::Error& err = page.error();
    if (c.want_error.ends_with(": ")) {
      EXPECT_TRUE(err.message().starts_with(c.want_error)) << err.message();
      ASSERT_NE(err.cause(), nullptr) << err.message();
      EXPECT_EQ(err.message(), c.want_error + err.cause()->message());
    } else {
      EXPECT_EQ(err.message(), c.want_error);
      EXPECT_EQ(err.cause(), nullptr);
    }
  }
}

TEST_F(FetchDetections, PageMustCloseWithinFourMiB) {
  // An array padded with white space to a chosen length, followed by more
  // text, so that the body goes on past the limit either way.
  auto body = [](std::size_t array_length) {
    std::string head = R"([{"id":"1","label":"person"})";
    std::string text = head + std::string(array_length - head.size() - 1, ' ') + "]";
    text += std::string(kMaxDetectionPageBytes / 4, 'x');
    return text;
  };
  host_.Answer(200, body(kMaxDetectionPageBytes), "application/json");
  auto page = exporter_.fetchDetections(base::Context(), At(0), 100);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Label, "person");

  host_.Answer(200, body(kMaxDetectionPageBytes + 1), "application/json");
  page = exporter_.fetchDetections(base::Context(), At(0), 100);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().message().starts_with("decode detections: ")) << page.error().message();
}

TEST_F(FetchDetections, StopCancelsTheRequest) {
  host_.Hold();
  std::stop_source stop;
  std::thread stopper([&] {
    if (host_.WaitForRequest()) stop.request_stop();
  });
  auto page = exporter_.fetchDetections(base::Context(stop.get_token()), At(0), 100);
  stopper.join();
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().Is(base::ErrorKind::kCancelled)) << page.error().message();
  EXPECT_TRUE(page.error().message().starts_with("fetch detections: ")) << page.error().message();
}

TEST_F(FetchDetections, UsesTheExportersClient) {
  // A client whose own limit is short ends a request that the host holds.
  base::HttpClient quick(std::chrono::milliseconds(200));
  exporter_.Client = &quick;
  host_.Hold();
  auto page = exporter_.fetchDetections(base::Context(), At(0), 100);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().Is(base::ErrorKind::kDeadlineExceeded)) << page.error().message();
  EXPECT_TRUE(page.error().message().starts_with("fetch detections: ")) << page.error().message();
}

TEST_F(FetchDetections, TransportFailureKeepsTheCause) {
  exporter_.TESKBaseURL = ClosedURL();
  auto page = exporter_.fetchDetections(base::Context(), At(0), 100);
  ASSERT_FALSE(page.has_value());
  ASSERT_NE(page.error().cause(), nullptr);
  EXPECT_EQ(page.error().message(), "fetch detections: " + page.error().cause()->message());
}

TEST_F(FetchDetections, BadBaseURLSendsNothing) {
  exporter_.TESKBaseURL = host_.url() + "/a b";
  auto page = exporter_.fetchDetections(base::Context(), At(0), 100);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().message().starts_with("parse tesk_base_url: "))
      << page.error().message();
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(FetchDetections, RedirectToAnotherServerDropsTheToken) {
  RecordingServer other;
  other.Answer(200, R"([{"id":"5"}])", "application/json");
  std::string elsewhere = other.url() + "/api/plugin/detections/cam-7?moved=1";
  // The first host sends every request on to the other server.
  testing_support::LoopbackServer redirector;
  redirector.server().Get("[\\s\\S]*", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer tok");
    res.set_redirect(elsewhere, 302);
  });
  redirector.server().set_keep_alive_max_count(1);
  ASSERT_OK(redirector.Start());
  exporter_.TESKBaseURL = redirector.url();

  auto page = exporter_.fetchDetections(base::Context(), At(0), 100);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->size(), 1u);
  RecordedRequest request = OnlyRequest(other);
  EXPECT_EQ(request.target, "/api/plugin/detections/cam-7?moved=1");
  EXPECT_TRUE(request.Header("Authorization").empty());
}

}  // namespace
}  // namespace exporter
