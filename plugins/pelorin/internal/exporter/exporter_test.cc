#include "plugins/pelorin/internal/exporter/exporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "testing/gtest_support.h"
#include "testing/recording_server.h"

namespace exporter {
namespace {

using testing_support::OnlyRequest;
using testing_support::RecordingServer;

Exporter ValidExporter() {
  Exporter e;
  e.TESKBaseURL = "http://127.0.0.1:8080";
  e.TESKToken = "tok";
  e.WebhookURL = "https://hooks.example.test/in";
  e.CameraID = "cam-7";
  e.MinimumConfidence = 0.5;
  return e;
}

TEST(ExporterValidate, FirstFailingCheckDecides) {
  struct Case {
    std::string name;
    std::function<void(Exporter&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](Exporter&) {}, ""},
      {"all empty", [](Exporter& e) { e = Exporter{}; }, "tesk_base_url is required"},
      {"base blank", [](Exporter& e) { e.TESKBaseURL = " \t\u00a0"; }, "tesk_base_url is required"},
      {"base ftp", [](Exporter& e) { e.TESKBaseURL = "ftp://host/x"; },
       "tesk_base_url must be http or https"},
      {"base host and port alone", [](Exporter& e) { e.TESKBaseURL = "127.0.0.1:8080"; },
       "tesk_base_url must be http or https"},
      {"base empty authority", [](Exporter& e) { e.TESKBaseURL = "http:///api"; },
       "tesk_base_url must be http or https"},
      {"base checked before webhook",
       [](Exporter& e) {
         e.TESKBaseURL = "ftp://host";
         e.WebhookURL = "";
       },
       "tesk_base_url must be http or https"},
      {"webhook empty", [](Exporter& e) { e.WebhookURL = ""; }, "webhook_url is required"},
      {"webhook blank", [](Exporter& e) { e.WebhookURL = "  "; }, "webhook_url is required"},
      {"webhook mailto", [](Exporter& e) { e.WebhookURL = "mailto:ops@example.test"; },
       "webhook_url must be http or https"},
      {"webhook checked before camera",
       [](Exporter& e) {
         e.WebhookURL = "hooks.example.test";
         e.CameraID = "";
       },
       "webhook_url must be http or https"},
      {"camera empty", [](Exporter& e) { e.CameraID = ""; }, "camera_id is required"},
      {"camera white space", [](Exporter& e) { e.CameraID = " \t\n"; }, "camera_id is required"},
      {"camera checked before confidence",
       [](Exporter& e) {
         e.CameraID = "";
         e.MinimumConfidence = 2;
       },
       "camera_id is required"},
      {"confidence 0", [](Exporter& e) { e.MinimumConfidence = 0; }, ""},
      {"confidence 1", [](Exporter& e) { e.MinimumConfidence = 1; }, ""},
      {"confidence below 0", [](Exporter& e) { e.MinimumConfidence = std::nextafter(0.0, -1.0); },
       "minimum_confidence must be between 0 and 1"},
      {"confidence above 1", [](Exporter& e) { e.MinimumConfidence = std::nextafter(1.0, 2.0); },
       "minimum_confidence must be between 0 and 1"},
      {"confidence NaN",
       [](Exporter& e) { e.MinimumConfidence = std::numeric_limits<double>::quiet_NaN(); },
       "minimum_confidence must be between 0 and 1"},
      {"confidence infinite",
       [](Exporter& e) { e.MinimumConfidence = std::numeric_limits<double>::infinity(); },
       "minimum_confidence must be between 0 and 1"},
      {"other fields taken as they are",
       [](Exporter& e) {
         e.TESKToken = "";
         e.WebhookSecret = "";
         e.Source = " ";
         e.Labels = {"", " x "};
         e.PageSize = -5;
         e.MaxPagesPerPoll = 1000;
       },
       ""},
  };
  for (const Case& c : cases) {
    Exporter e = ValidExporter();
    c.change(e);
    base::Status status = e.validate();
    if (c.want.empty()) {
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().message();
      continue;
    }
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().message(), c.want) << c.name;
    EXPECT_EQ(status.error().cause(), nullptr) << c.name;
  }
}

TEST(IsHTTPURL, NeedsHttpOrHttpsAndAHost) {
  struct Case {
    std::string raw;
    bool want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true},
      {"https://host.example.test/base/?a=1", true},
      {"HTTP://HOST:1/", true},
      {"HtTpS://host", true},
      {"  http://host:1/x \t\n", true},
      {"\u00a0http://host\u2003", true},
      {"http://user:pw@host:1/", true},
      {"http://[::1]:8080/", true},
      {"ftp://host/", false},
      {"ws://host/", false},
      {"127.0.0.1:8080", false},
      {"localhost:8080", false},
      {"host.example.test/x", false},
      {"http:///x", false},
      {"http://", false},
      {"http://:8080/", false},
      {"http:/host", false},
      {"http://ho st/", false},
      {"http://host/a b", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isHTTPURL(c.raw), c.want) << "\"" << c.raw << "\"";
}

TEST(ExporterPageBounds, OutOfRangeSelectsTheDefault) {
  struct Case {
    std::int64_t page_size, max_pages;
    std::int64_t want_size, want_pages;
  };
  const Case cases[] = {
      {0, 0, 100, 10},
      {-1, -1, 100, 10},
      {201, 101, 100, 10},
      {1, 1, 1, 1},
      {200, 100, 200, 100},
      {57, 3, 57, 3},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 100, 10},
  };
  for (const Case& c : cases) {
    Exporter e;
    e.PageSize = c.page_size;
    e.MaxPagesPerPoll = c.max_pages;
    auto [size, pages] = e.pageBounds();
    EXPECT_EQ(size, c.want_size) << c.page_size;
    EXPECT_EQ(pages, c.want_pages) << c.max_pages;
  }
}

TEST(ExporterRuntime, CarriesClientBaseURLAndToken) {
  base::HttpClient client;
  Exporter e = ValidExporter();
  e.Client = &client;
  e.TESKBaseURL = "http://host:1/base/";
  e.TESKToken = " tok ";
  sidecar::Runtime rt = e.runtime();
  EXPECT_EQ(rt.Client, &client);
  EXPECT_EQ(rt.BaseURL, "http://host:1/base/");
  EXPECT_EQ(rt.Token, " tok ");
}

TEST(ExporterHeartbeat, PostsEvenWhenTheSettingsAreInvalid) {
  RecordingServer host;
  Exporter e;  // no webhook, no camera: validate() fails
  e.TESKBaseURL = host.url() + "/base/";
  e.TESKToken = "tok";
  ASSERT_FALSE(e.validate().has_value());

  base::Status status = e.Heartbeat(base::Context(), false, " waiting ");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  auto request = OnlyRequest(host);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/base/api/plugin/heartbeat");
  EXPECT_EQ(request.Header("Authorization"), std::vector<std::string>{"Bearer tok"});
}

TEST(ExporterHeartbeat, ReturnsTheHostAccessErrorUnchanged) {
  RecordingServer host;
  host.Answer(503);
  Exporter e = ValidExporter();
  e.TESKBaseURL = host.url();
  base::Status status = e.Heartbeat(base::Context(), true, "ok");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "post heartbeat: HTTP 503");

  e.TESKBaseURL = "http://[bad";
  status = e.Heartbeat(base::Context(), true, "ok");
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().message().starts_with("parse tesk_base_url: "))
      << status.error().message();
}

}  // namespace
}  // namespace exporter
