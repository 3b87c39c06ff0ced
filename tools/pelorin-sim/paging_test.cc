// The simulated host's detection pages, read with the service's own page
// fetch: paged from a position with from, after_id, limit and source, the
// pages join up with no gap and no repeat.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/http_client.h"
#include "plugins/pelorin/internal/exporter/cursor.h"
#include "plugins/pelorin/internal/exporter/exporter.h"
#include "testing/gtest_support.h"
#include "testing/host_feed.h"
#include "tools/pelorin-sim/generator.h"
#include "tools/pelorin-sim/host_server.h"

namespace pelorin_sim {
namespace {

using testing_support::HostDetection;
using testing_support::kMaxPageLimit;

// Runs a host with two cameras, fills both with 40 detections and hands tests an exporter that
// reads them over HTTP. Only cam-7's detections are kept in all_, which is the reference the pages
// are compared with.
class PagingTest : public ::testing::Test {
 protected:
  PagingTest() : host_(MakeHost({"cam-7", "cam-8"}, {"host-token", false}, NullSink())) {}

  void SetUp() override {
    // Groups of three detections share a time; ids cross from two to three
    // digits inside a group (99, 100, 101), where comparing ids as text
    // would go wrong. The other camera's detections interleave in time.
    const char* sources[] = {"edge", "server", "edge", "door"};
    // Integer division makes the groups: i = 1 and 2 get time 1000, i = 3, 4 and 5 get 1005, and i
    // = 9, 10 and 11, with ids 99, 100 and 101, get 1015. The last two, i = 39 and 40, get 1065.
    // Tests below depend on these numbers.
    for (int i = 1; i <= 40; ++i) {
      HostDetection d;
      d.camera = "cam-7";
      d.id = 90 + i;
      d.time_ms = 1000 + (i / 3) * 5;
      d.playback_ms = d.time_ms;
      d.label = i % 2 ? "person" : "car";
      d.confidence = 0.5 + i / 100.0;
      // i % 4 makes the even i "edge", i = 1, 5, 9 and so on "server", and i = 3, 7, 11 and so on
      // "door": 20, 10 and 10 detections.
      d.source = sources[i % 4];
      // A fatal failure in SetUp keeps the test body from running on a half-filled host.
      ASSERT_TRUE(host_->Add(d));
      all_.push_back(d);
      HostDetection other = d;
      // Same times and sources as cam-7 but ids from 1001 to 1040, so a page that mixed up the
      // cameras would show foreign ids.
      other.camera = "cam-8";
      other.id = 1000 + i;
      ASSERT_TRUE(host_->Add(other));
    }
    ASSERT_OK(host_->Start());
  }

  // The exporter points at the fixture's client and must not outlive the fixture. The URL is read
  // from the host at the time of the call, after SetUp has started it.
  exporter::Exporter ExporterFor(std::string camera, std::string source = "",
                                 std::string token = "host-token") const {
    exporter::Exporter ex;
    ex.Client = &client_;
    ex.TESKBaseURL = host_->url();
    ex.TESKToken = std::move(token);
    ex.CameraID = std::move(camera);
    ex.Source = std::move(source);
    return ex;
  }

  // Reads page after page from `cursor` until a short page, as a poll pass
  // does; every page must hold at most `limit` detections.
  std::vector<exporter::Detection> ReadAll(const exporter::Exporter& ex, exporter::Cursor cursor,
                                           std::int64_t limit) const {
    std::vector<exporter::Detection> out;
    // The bound ends the loop if the cursor ever stops moving; the longest read here, 40
    // detections at limit 1, needs 41 fetches.
    for (int pages = 0; pages < 1000; ++pages) {
      auto page = ex.fetchDetections(base::Context(), cursor, limit);
      // EXPECT with a break, because ASSERT can only be used in functions that return void.
      EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message());
      if (!page) break;
      EXPECT_LE(page->size(), static_cast<std::size_t>(limit));
      out.insert(out.end(), page->begin(), page->end());
      // Only a short page ends the read. When the count is a multiple of the limit, the last full
      // page is followed by an empty one: 40 detections at limit 2 take 20 full pages and a 21st
      // with none. Past this line the page is full, and as limits are at least 1, back() is valid.
      if (page->size() < static_cast<std::size_t>(limit)) break;
      cursor = exporter::cursorAfter(cursor, page->back());
    }
    return out;
  }

  static std::vector<std::string> Ids(const std::vector<exporter::Detection>& ds) {
    std::vector<std::string> ids;
    for (const auto& d : ds) ids.push_back(d.ID);
    return ids;
  }

  std::unique_ptr<testing_support::FakeHost> host_;
  std::vector<HostDetection> all_;  // cam-7's detections, in feed order
  // Destroyed before the server, so that no kept-alive connection delays
  // its stop.
  base::HttpClient client_{std::chrono::seconds(30)};
};

TEST_F(PagingTest, PagesJoinWithoutGapOrRepeat) {
  struct Case {
    std::int64_t limit;
    std::string source;
    std::int64_t from;
  };
  // A start at 1015 falls exactly on the group 99, 100, 101 and must include it, while 1016 must
  // skip it and begin at 1020. "server" from 1045 matches ids 119, 123 and 127, exactly one page
  // of three. 99999 lies past the last time and "none" matches no source, so both must give an
  // empty list.
  const Case cases[] = {
      {1, "", 0},          {2, "", 0},     {3, "", 0},     {7, "", 0},    {100, "", 0},
      {1, "edge", 0},      {2, "edge", 0}, {4, "door", 0}, {2, "", 1015}, {1, "edge", 1016},
      {3, "server", 1045}, {5, "", 99999}, {2, "none", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " source \"" + c.source + "\" from " +
                 std::to_string(c.from));
    std::vector<std::string> want;
    for (const HostDetection& d : all_) {
      if (d.time_ms >= c.from && (c.source.empty() || d.source == c.source)) {
        want.push_back(std::to_string(d.id));
      }
    }
    // The source goes into both the exporter and the cursor, and the two must agree.
    const auto got = ReadAll(ExporterFor("cam-7", c.source),
                             exporter::NewCursor("cam-7", c.source, c.from), c.limit);
    EXPECT_EQ(Ids(got), want);
  }
}

TEST_F(PagingTest, DetectionsCarryEveryMember) {
  // 40 detections fit in one page of 200, so this checks members and not paging.
  const auto got = ReadAll(ExporterFor("cam-7"), exporter::NewCursor("cam-7", "", 0), 200);
  // Must hold before the loop, which indexes all_ by positions in got.
  ASSERT_EQ(got.size(), all_.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const HostDetection& want = all_[i];
    EXPECT_EQ(got[i].ID, std::to_string(want.id));
    EXPECT_EQ(got[i].TimeMS, want.time_ms);
    EXPECT_EQ(got[i].PlaybackMS, want.playback_ms);
    EXPECT_EQ(got[i].Channel, want.channel);
    EXPECT_EQ(got[i].EventType, "object");
    EXPECT_EQ(got[i].Label, want.label);
    // Compared without tolerance: the confidence must come through the HTTP reply as exactly the
    // same double.
    EXPECT_EQ(got[i].Confidence, want.confidence);
    EXPECT_EQ(got[i].Source, want.source);
    EXPECT_EQ(got[i].SnapshotURL,
              "/api/plugin/detections/cam-7/" + std::to_string(want.id) + "/snapshot.jpg");
  }
}

TEST_F(PagingTest, AfterIdResumesInsideATieOfTimes) {
  // Ids 99, 100 and 101 share one time: after 99 come 100 and 101.
  exporter::Cursor cursor = exporter::NewCursor("cam-7", "", 0);
  // all_[8] was made with i = 9, so it is id 99 at time 1015. Starting at that time with AfterID
  // 99 must skip 99 itself but keep the two that share its time.
  cursor.FromMS = all_[8].time_ms;
  cursor.AfterID = "99";
  const auto got = ReadAll(ExporterFor("cam-7"), cursor, 2);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "100");
  EXPECT_EQ(got[1].ID, "101");
  // The nine detections up to and including 99 are left out, so 31 of the 40 remain.
  EXPECT_EQ(got.size(), all_.size() - 9);
}

TEST_F(PagingTest, LimitIsCappedAt200) {
  // Together with the 40 from SetUp, cam-7 now has 290 detections, more than the cap. Ids 1001 to
  // 1040 repeat cam-8's, and Add is still expected to accept them.
  for (int i = 0; i < 250; ++i) {
    HostDetection d;
    d.camera = "cam-7";
    d.id = 1000 + i;
    d.time_ms = 50000 + i;
    d.label = "person";
    ASSERT_TRUE(host_->Add(d));
  }
  // One direct fetch instead of ReadAll, which would take 200 detections for a limit of 500 as the
  // short last page.
  auto page = ExporterFor("cam-7").fetchDetections(base::Context(),
                                                   exporter::NewCursor("cam-7", "", 0), 500);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->size(), kMaxPageLimit);
}

TEST_F(PagingTest, RefusedRequests) {
  struct Case {
    std::string name;
    exporter::Exporter ex;
    std::string want;
  };
  // The last row has the right token, so its 404 comes from the camera alone.
  const Case cases[] = {
      {"wrong token", ExporterFor("cam-7", "", "other"), "fetch detections: HTTP 401"},
      {"no token", ExporterFor("cam-7", "", ""), "fetch detections: HTTP 401"},
      {"unknown camera", ExporterFor("cam-9"), "fetch detections: HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page =
        c.ex.fetchDetections(base::Context(), exporter::NewCursor(c.ex.CameraID, "", 0), 10);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().message(), c.want);
  }
}

TEST_F(PagingTest, PagingWhileDetectionsArriveMissesNone) {
  const auto host = MakeHost({"cam-1"}, {"", false}, NullSink());
  ASSERT_OK(host->Start());
  // Declared after the host whose feed it writes to, so it is destroyed first, also when an ASSERT
  // leaves the test early.
  DetectionGenerator generator({{"cam-1"}, 400, {"person", "car"}, {"edge"}, 7}, host->feed());
  exporter::Exporter ex = ExporterFor("cam-1", "", "");
  // ExporterFor fills in the fixture's host; this test reads from its own.
  ex.TESKBaseURL = host->url();

  generator.Start();
  exporter::Cursor cursor = exporter::NewCursor("cam-1", "", 0);
  std::vector<std::string> got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool stopped = false;
  for (;;) {
    // Stopping happens inside the loop so that at least one fetch follows it and picks up what
    // arrived since the previous page.
    if (!stopped && std::chrono::steady_clock::now() >= until) {
      generator.Stop();
      stopped = true;
    }
    auto page = ex.fetchDetections(base::Context(), cursor, 7);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    for (const auto& d : *page) got.push_back(d.ID);
    // An empty page leaves the cursor where it was; back() on an empty vector would be undefined.
    if (!page->empty()) cursor = exporter::cursorAfter(cursor, page->back());
    // Before the stop a short page only means that the reader has caught up. After it, a short
    // page means nothing more can come.
    if (stopped && page->size() < 7) break;
  }

  std::vector<std::string> want;
  // Reads the feed directly, in one page far larger than the HTTP limit allows, as the reference
  // for order and completeness.
  for (const HostDetection& d : host->feed().Page("cam-1", {0, std::nullopt, 1000000, ""})) {
    want.push_back(std::to_string(d.id));
  }
  // Without this, a generator that produced nothing would pass as two equal empty lists.
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace pelorin_sim
