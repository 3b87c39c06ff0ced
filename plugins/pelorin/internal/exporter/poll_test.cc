/*
 * Drives Exporter::PollOnce against a scripted host and a fake webhook, then checks the returned
 * cursor, error and counts together with the requests each side received. A test queues the host's
 * pages in the order they will be asked for, sets refusals by delivery id, polls, and compares.
 * The cursor checks matter most: they pin down that a pass stops just before the first detection
 * it could not finish. The last test calls the label and confidence filter directly, with no
 * server involved.
 */
#include "plugins/pelorin/internal/exporter/poll.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/internal/base/json_writer.h"
#include "plugins/pelorin/internal/exporter/cursor.h"
#include "plugins/pelorin/internal/exporter/exporter.h"
#include "testing/fake_webhook.h"
#include "testing/gtest_support.h"
#include "testing/receiver_hmac.h"
#include "testing/recording_server.h"
#include "testing/scripted_host.h"

namespace exporter {
namespace {

constexpr char kCamera[] = "gate-1";

using Reply = testing_support::ScriptedReply;
using PageRequest = testing_support::ScriptedPageRequest;
using testing_support::ScriptedHost;

using Delivery = testing_support::FakeWebhook::Delivery;
using testing_support::ReceiverHmacHex;

// Read from the request header, not the body, so these checks do not depend on how the document is
// written.
std::string DeliveryId(const Delivery& d) { return d.HeaderValue("X-TESK-Delivery-ID"); }

// The shared fake webhook, accepting every post with 200 unless its delivery
// id was given a refusal status.
class RefusingWebhook {
 public:
  RefusingWebhook() {
    // The lookup happens at each post, so a refusal set or cleared between two polls takes effect
    // without restarting the server.
    webhook_.SetResponder([this](const Delivery& d) {
      std::lock_guard lock(mu_);
      auto refused = refusals_.find(DeliveryId(d));
      return refused == refusals_.end() ? 200 : refused->second;
    });
    EXPECT_OK(webhook_.Start());
  }

  std::string url() const { return webhook_.url(); }
  // The refusal holds for every post with this id until AcceptAll; a second call for the same id
  // replaces the status.
  void Refuse(const std::string& delivery_id, int status) {
    std::lock_guard lock(mu_);
    refusals_[delivery_id] = status;
  }
  void AcceptAll() {
    std::lock_guard lock(mu_);
    refusals_.clear();
  }
  std::vector<Delivery> Deliveries() const { return webhook_.Deliveries(); }
  // The delivery ids of every post received, refused ones included.
  std::vector<std::string> DeliveryIds() const {
    std::vector<std::string> ids;
    for (const Delivery& d : Deliveries()) ids.push_back(DeliveryId(d));
    return ids;
  }

 private:
  // This and refusals_ are declared before webhook_ on purpose: members are destroyed in reverse
  // order, so the server goes first and its responder, which uses both, cannot find them gone.
  std::mutex mu_;
  std::map<std::string, int> refusals_;
  // One request per connection, so that stopping never waits on an idle
  // kept-alive connection.
  testing_support::FakeWebhook webhook_{{.keep_alive = {.max_requests = 1}}};
};

// The same path serves as the reference inside a listed detection and as the key under which a
// snapshot is scripted, so the two must stay alike.
std::string SnapshotPath(const std::string& id) {
  return std::string("/api/plugin/detections/") + kCamera + "/" + id + "/snapshot.jpg";
}

// Only the id, time, label and confidence vary between tests; the other values are fixed because
// the filter does not look at them.
Detection MakeDetection(std::string id, std::int64_t time_ms, std::string label,
                        double confidence) {
  Detection d;
  // Copied rather than moved, because SnapshotPath needs the id again below.
  d.ID = id;
  d.TimeMS = time_ms;
  d.PlaybackMS = time_ms;
  d.Channel = 1;
  d.EventType = "object";
  d.Label = std::move(label);
  d.Confidence = confidence;
  d.Source = "edge";
  d.SnapshotURL = SnapshotPath(id);
  return d;
}

// A page as the host sends it: a JSON array of the detections.
std::string PageOf(const std::vector<Detection>& detections) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginArray();
  for (const Detection& d : detections) WriteJson(w, d);
  w.EndArray();
  return out;
}

// Spelled out here instead of taken from the code under test, so that a change of the id format
// makes the tests fail.
std::string DeliveryIdOf(const std::string& detection_id) {
  return std::string(kCamera) + ":detection:" + detection_id;
}

// An empty after_id stands for a start by time alone; the request then carries no after_id
// parameter.
Cursor StartAt(std::int64_t from_ms, std::string after_id = "") {
  Cursor c = NewCursor(kCamera, "", from_ms);
  c.AfterID = std::move(after_id);
  return c;
}

// Starts from a copy, so comparing with the result also proves that the pass left the cursor's
// other fields alone.
Cursor MovedTo(const Cursor& start, std::int64_t from_ms, std::string after_id) {
  Cursor c = start;
  c.FromMS = from_ms;
  c.AfterID = std::move(after_id);
  return c;
}

// Gives an empty string for a pass without error, so one comparison covers both success and the
// exact message.
std::string ErrorOf(const PollResult& result) { return result.err ? result.err->message() : ""; }

std::string Base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 10 bytes make 4 groups, so 17.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 17 becomes 16.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class PollOnceTest : public ::testing::Test {
 protected:
  PollOnceTest() {
    exporter_.TESKBaseURL = host_.url();
    exporter_.TESKToken = "tok-7f3a9c";
    exporter_.WebhookURL = webhook_.url();
    exporter_.CameraID = kCamera;
    // Small enough that two rows make a full page, so tests can reach a second page with few
    // detections.
    exporter_.PageSize = 2;
  }

  // Uses the overload without buffers and a context that nobody cancels, so each call is a pass of
  // its own.
  PollResult Poll(const Cursor& from) { return exporter_.PollOnce(base::Context{}, from); }

  ScriptedHost host_;
  RefusingWebhook webhook_;
  Exporter exporter_;
};

// The worked example: labels person, minimum 0.5, pages of 2, from 1000.
class WorkedExample : public PollOnceTest {
 protected:
  WorkedExample() {
    exporter_.Labels = {"person"};
    exporter_.MinimumConfidence = 0.5;
    // Two rows fill the page, so a second request must follow. The first label passes only once
    // trimmed and lowered; the car fails on its label in spite of the higher confidence.
    host_.AddPage(PageOf(
        {MakeDetection("11", 1500, " Person", 0.9), MakeDetection("12", 1600, "car", 0.95)}));
    // One row is fewer than the page size of 2, which ends the pass. Its confidence equals the
    // minimum and must still pass.
    host_.AddPage(PageOf({MakeDetection("13", 1700, "person", 0.5)}));
  }
};

TEST_F(WorkedExample, PostsAAndCAndEndsAfterTheShortPage) {
  const Cursor start = StartAt(1000);
  PollResult result = Poll(start);

  EXPECT_FALSE(result.err) << ErrorOf(result);
  EXPECT_EQ(result.next, MovedTo(start, 1700, "13"));
  EXPECT_EQ(webhook_.DeliveryIds(),
            (std::vector<std::string>{DeliveryIdOf("11"), DeliveryIdOf("13")}));

  auto pages = host_.PageRequests();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].from, "1000");
  // The starting cursor has an empty AfterID, which must be left out of the request rather than
  // sent empty.
  EXPECT_EQ(pages[0].after_id, std::nullopt);
  EXPECT_EQ(pages[0].limit, "2");
  // The second request continues after the skipped car (1600, "12"), not after the last posted
  // detection (1500, "11").
  EXPECT_EQ(pages[1].from, "1600");
  EXPECT_EQ(pages[1].after_id, "12");
  EXPECT_EQ(pages[1].limit, "2");

  // A goes out as the host listed it, label untrimmed, snapshot reference
  // emptied, no evidence key.
  EXPECT_EQ(webhook_.Deliveries().at(0).body,
            R"({"plugin_id":"com.korrimandel.pelorin","camera_id":"gate-1",)"
            R"("delivery_id":"gate-1:detection:11","detection":{"id":"11","time_ms":1500,)"
            R"("playback_ms":1500,"channel":1,"event_type":"object","label":" Person",)"
            R"("confidence":0.9,"source":"edge","snapshot_url":""}})");
  // Snapshots are off here, so even the kept detections must not cause a fetch.
  EXPECT_TRUE(host_.SnapshotRequests().empty());
}

// The counts the metrics file adds up: posts sent, accepted and refused, and
// the kept detections read but not accepted (those the filter drops never
// count).
TEST_F(PollOnceTest, CountsWhatThePassPosted) {
  exporter_.Labels = {"person"};
  // Larger than the four rows of the page, so each pass over it needs a single read.
  exporter_.PageSize = 5;
  const std::string page =
      PageOf({MakeDetection("1", 1100, "person", 0.9), MakeDetection("2", 1200, "person", 0.9),
              MakeDetection("3", 1300, "car", 0.9), MakeDetection("4", 1400, "person", 0.9)});
  host_.AddPage(page);
  // The pass posts 1, is refused on 2 and stops there, so 4 is never tried: two attempts, one
  // accepted, one refused.
  webhook_.Refuse(DeliveryIdOf("2"), 503);
  PollResult refused = Poll(StartAt(1000));
  EXPECT_EQ(ErrorOf(refused), "post webhook: HTTP 503");
  EXPECT_EQ(refused.counts.attempts, 2);
  EXPECT_EQ(refused.counts.accepted, 1);
  EXPECT_EQ(refused.counts.refused, 1);
  EXPECT_EQ(refused.counts.backlog, 2);  // 2 and 4; not the car
  // Taken from the real clock, so only its presence can be checked; the two times below come from
  // the listed detections and are exact.
  EXPECT_GT(refused.counts.lastAcceptedMs, 0);
  EXPECT_EQ(refused.counts.oldestWaitingMs, 1200);  // the host's time of 2
  EXPECT_EQ(refused.counts.lastDeliveredMs, 1100);
  EXPECT_FALSE(refused.counts.pageReadFailed);

  webhook_.AcceptAll();
  // The cursor already stands past 1, so the host now lists from 2 on.
  host_.AddPage(
      PageOf({MakeDetection("2", 1200, "person", 0.9), MakeDetection("3", 1300, "car", 0.9),
              MakeDetection("4", 1400, "person", 0.9)}));
  PollResult accepted = Poll(refused.next);
  EXPECT_FALSE(accepted.err) << ErrorOf(accepted);
  EXPECT_EQ(accepted.counts.attempts, 2);
  EXPECT_EQ(accepted.counts.accepted, 2);
  EXPECT_EQ(accepted.counts.refused, 0);
  EXPECT_EQ(accepted.counts.backlog, 0);
  EXPECT_EQ(accepted.counts.oldestWaitingMs, 0);
  // The last kept detection, 4; the skipped car at 1300 never sets this time.
  EXPECT_EQ(accepted.counts.lastDeliveredMs, 1400);

  // The host's side: a page that cannot be read.
  host_.AddReply({500, "{}", "application/json"});
  PollResult unread = Poll(accepted.next);
  EXPECT_EQ(ErrorOf(unread), "fetch detections: HTTP 500");
  EXPECT_TRUE(unread.counts.pageReadFailed);
  // The page failed before any row was known, so nothing could be posted.
  EXPECT_EQ(unread.counts.attempts, 0);

  // No answer at all: an attempt, neither accepted nor refused.
  exporter_.WebhookURL = testing_support::ClosedURL();
  // The same page again, read from the start: the post of 1 gets no answer, and the pass ends with
  // 1, 2 and 4 waiting.
  host_.AddPage(page);
  PollResult unanswered = Poll(StartAt(1000));
  EXPECT_TRUE(ErrorOf(unanswered).starts_with("post webhook: ")) << ErrorOf(unanswered);
  EXPECT_EQ(unanswered.counts.attempts, 1);
  EXPECT_EQ(unanswered.counts.accepted, 0);
  EXPECT_EQ(unanswered.counts.refused, 0);
  EXPECT_EQ(unanswered.counts.backlog, 3);
  // Zero because the counts belong to one pass; the posts accepted in earlier passes do not show
  // here.
  EXPECT_EQ(unanswered.counts.lastAcceptedMs, 0);
}

TEST_F(WorkedExample, RefusedPostOfCHoldsTheCursorBeforeItAndTheNextPassOffersItAgain) {
  webhook_.Refuse(DeliveryIdOf("13"), 503);
  const Cursor start = StartAt(1000);
  PollResult result = Poll(start);

  EXPECT_EQ(ErrorOf(result), "post webhook: HTTP 503");
  // The cursor rests on the skipped car, the last row finished before the refused one, and not on
  // the last accepted post.
  EXPECT_EQ(result.next, MovedTo(start, 1600, "12"));
  EXPECT_EQ(webhook_.DeliveryIds(),
            (std::vector<std::string>{DeliveryIdOf("11"), DeliveryIdOf("13")}));

  // The next pass starts from the returned cursor and offers C again, with
  // the same delivery id.
  webhook_.AcceptAll();
  // The host is scripted, not a real store, so the test itself must list the detection again as a
  // host would for this cursor.
  host_.AddPage(PageOf({MakeDetection("13", 1700, "person", 0.5)}));
  PollResult again = Poll(result.next);
  EXPECT_FALSE(again.err) << ErrorOf(again);
  EXPECT_EQ(again.next, MovedTo(start, 1700, "13"));
  auto pages = host_.PageRequests();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].from, "1600");
  EXPECT_EQ(pages[2].after_id, "12");
  // Three posts in all: the first detection is not sent again, and the refused one appears twice
  // under one id.
  EXPECT_EQ(webhook_.DeliveryIds(),
            (std::vector<std::string>{DeliveryIdOf("11"), DeliveryIdOf("13"), DeliveryIdOf("13")}));
}

// Each failure ends the pass with the cursor past every detection finished
// before it, and the other parts' error as it came.
TEST_F(PollOnceTest, FailureEndsThePassWithTheCursorJustBeforeIt) {
  // Each case breaks at most one thing, so the expected error and cursor can be put down to that
  // step alone.
  enum class Fail { kNothing, kCameraId, kWebhookUrl, kPage2, kSnapshotOfD2, kPostOfD2 };
  struct Case {
    std::string name;
    Fail fail;
    bool snapshots;
    std::string error;
    int page_requests;
    std::vector<std::string> posted;                           // delivery ids reaching the webhook
    std::optional<std::pair<std::int64_t, std::string>> next;  // nullopt: the input
  };
  // Page 1: D1 (kept), X (car, skipped). Page 2: D2, D3 (kept). Page 3: empty.
  const Case cases[] = {
      {"all delivered",
       Fail::kNothing,
       false,
       "",
       3,
       {DeliveryIdOf("1"), DeliveryIdOf("2"), DeliveryIdOf("3")},
       std::pair<std::int64_t, std::string>{300, "3"}},
      {"all delivered with snapshots",
       Fail::kNothing,
       true,
       "",
       3,
       {DeliveryIdOf("1"), DeliveryIdOf("2"), DeliveryIdOf("3")},
       std::pair<std::int64_t, std::string>{300, "3"}},
      {"empty camera id", Fail::kCameraId, false, "camera_id is required", 0, {}, std::nullopt},
      {"webhook URL not http",
       Fail::kWebhookUrl,
       false,
       "webhook_url must be http or https",
       0,
       {},
       std::nullopt},
      {"page 2 fails",
       Fail::kPage2,
       false,
       "fetch detections: HTTP 500",
       2,
       {DeliveryIdOf("1")},
       std::pair<std::int64_t, std::string>{150, "x"}},
      {"snapshot of D2 missing",
       Fail::kSnapshotOfD2,
       true,
       "fetch evidence: HTTP 404",
       2,
       {DeliveryIdOf("1")},
       std::pair<std::int64_t, std::string>{150, "x"}},
      {"post of D2 refused",
       Fail::kPostOfD2,
       false,
       "post webhook: HTTP 503",
       2,
       {DeliveryIdOf("1"), DeliveryIdOf("2")},
       std::pair<std::int64_t, std::string>{150, "x"}},
      {"post of D2 refused with snapshots",
       Fail::kPostOfD2,
       true,
       "post webhook: HTTP 503",
       2,
       {DeliveryIdOf("1"), DeliveryIdOf("2")},
       std::pair<std::int64_t, std::string>{150, "x"}},
  };
  // The host and webhook are made anew for every case, so request counts and deliveries start from
  // zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    RefusingWebhook webhook;
    // A copy of the fixture's exporter keeps its token, camera and page size of 2, while the
    // changes below stay within this case.
    Exporter e = exporter_;
    e.TESKBaseURL = host.url();
    e.WebhookURL = webhook.url();
    e.Labels = {"person"};
    e.IncludeSnapshot = c.snapshots;
    // These two settings must be caught before the first request, hence no page requests and an
    // unmoved cursor in their rows.
    if (c.fail == Fail::kCameraId) e.CameraID = "";
    if (c.fail == Fail::kWebhookUrl) e.WebhookURL = "ftp://127.0.0.1/hook";

    host.AddPage(
        PageOf({MakeDetection("1", 100, "person", 0.9), MakeDetection("x", 150, "car", 0.9)}));
    if (c.fail == Fail::kPage2) {
      // The error takes the place of page 2. By then page 1 is finished, so the cursor must stand
      // at its last row, the skipped x at 150.
      host.AddReply({500, "", ""});
    } else {
      // Another full page, so a pass without failure has to ask a third time; nothing is scripted
      // for that, and the cases count on an empty list.
      host.AddPage(
          PageOf({MakeDetection("2", 200, "person", 0.9), MakeDetection("3", 300, "person", 0.9)}));
    }
    // The skipped x has a snapshot as well, so a needless fetch of it would succeed and be noticed
    // only in the list of requests checked below.
    for (std::string d : {"1", "x", "3"}) host.AddSnapshot(SnapshotPath(d), "\xff\xd8jpeg-" + d);
    // Left unscripted in the failing case, so the host answers 404 for this detection alone.
    if (c.fail != Fail::kSnapshotOfD2) host.AddSnapshot(SnapshotPath("2"), "\xff\xd8jpeg-2");
    if (c.fail == Fail::kPostOfD2) webhook.Refuse(DeliveryIdOf("2"), 503);

    // Both parts are set to values that no listed detection has, so an unmoved cursor cannot be
    // mistaken for one that moved.
    const Cursor start = StartAt(50, "0");
    PollResult result = e.PollOnce(base::Context{}, start);

    EXPECT_EQ(ErrorOf(result), c.error);
    EXPECT_EQ(result.next, c.next ? MovedTo(start, c.next->first, c.next->second) : start);
    EXPECT_EQ(host.PageRequests().size(), static_cast<std::size_t>(c.page_requests));
    EXPECT_EQ(webhook.DeliveryIds(), c.posted);
    // Snapshots only of kept detections, each fetched just before its post.
    std::vector<std::string> want_snapshots;
    if (c.snapshots) {
      for (const std::string& posted : c.posted) {
        // The detection id is what follows the last colon: "gate-1:detection:2" gives "2".
        want_snapshots.push_back(SnapshotPath(posted.substr(posted.rfind(':') + 1)));
      }
      // The fetch was tried although no post followed, so it is missing from the posted ids and
      // has to be added.
      if (c.fail == Fail::kSnapshotOfD2) want_snapshots.push_back(SnapshotPath("2"));
    }
    // Compares order as well as content, and with snapshots off expects no request at all.
    EXPECT_EQ(host.SnapshotRequests(), want_snapshots);
  }
}

// With no row to move past, the cursor must come back as given, its AfterID included, and the
// short page must stop the pass after one request.
TEST_F(PollOnceTest, EmptyFirstPageReturnsTheInputCursorUnchanged) {
  const Cursor start = StartAt(1000, "9");
  PollResult result = Poll(start);
  EXPECT_FALSE(result.err) << ErrorOf(result);
  EXPECT_EQ(result.next, start);
  EXPECT_EQ(host_.PageRequests().size(), 1u);
  EXPECT_TRUE(webhook_.Deliveries().empty());
}

TEST_F(PollOnceTest, FullPageOnTheLastAllowedPageEndsThePassWithoutError) {
  // The limit ends the pass, not a short page: the third page below is ready but must stay unread.
  exporter_.MaxPagesPerPoll = 2;
  host_.AddPage(PageOf({MakeDetection("1", 100, "a", 1), MakeDetection("2", 200, "b", 1)}));
  host_.AddPage(PageOf({MakeDetection("3", 300, "c", 1), MakeDetection("4", 400, "d", 1)}));
  host_.AddPage(PageOf({MakeDetection("5", 500, "e", 1), MakeDetection("6", 600, "f", 1)}));

  const Cursor start = StartAt(0);
  PollResult result = Poll(start);
  EXPECT_FALSE(result.err) << ErrorOf(result);
  // The cursor stands at the end of page 2, so the next pass would go on with detection 5 and lose
  // nothing.
  EXPECT_EQ(result.next, MovedTo(start, 400, "4"));
  EXPECT_EQ(host_.PageRequests().size(), 2u);
  EXPECT_EQ(webhook_.DeliveryIds(),
            (std::vector<std::string>{DeliveryIdOf("1"), DeliveryIdOf("2"), DeliveryIdOf("3"),
                                      DeliveryIdOf("4")}));
}

TEST_F(PollOnceTest, PageLongerThanAskedIsHandledWholeAndTheNextPageIsAskedFor) {
  // Three rows for a limit of 2. Stopping after the second would lose nothing, but the pass is
  // expected to use all it was given.
  host_.AddPage(PageOf({MakeDetection("1", 100, "a", 1), MakeDetection("2", 200, "b", 1),
                        MakeDetection("3", 300, "c", 1)}));
  host_.AddPage(PageOf({MakeDetection("4", 400, "d", 1)}));

  const Cursor start = StartAt(0);
  PollResult result = Poll(start);
  EXPECT_FALSE(result.err) << ErrorOf(result);
  EXPECT_EQ(result.next, MovedTo(start, 400, "4"));
  EXPECT_EQ(webhook_.DeliveryIds(),
            (std::vector<std::string>{DeliveryIdOf("1"), DeliveryIdOf("2"), DeliveryIdOf("3"),
                                      DeliveryIdOf("4")}));
  auto pages = host_.PageRequests();
  ASSERT_EQ(pages.size(), 2u);
  // The next request starts from the third row, the last one handled, not from the second, where
  // the limit would have put it.
  EXPECT_EQ(pages[1].from, "300");
  EXPECT_EQ(pages[1].after_id, "3");
  EXPECT_EQ(pages[1].limit, "2");
}

TEST_F(PollOnceTest, SkippedDetectionsStillMoveTheCursor) {
  // No labels and a minimum of 0: only the negative confidence is skipped.
  host_.AddPage(PageOf({MakeDetection("1", 100, "a", 0), MakeDetection("2", 200, "b", -0.1)}));
  // The first page was full, so the pass asks once more; an empty list ends it.
  host_.AddPage("[]");

  const Cursor start = StartAt(0);
  PollResult result = Poll(start);
  EXPECT_FALSE(result.err) << ErrorOf(result);
  EXPECT_EQ(result.next, MovedTo(start, 200, "2"));
  EXPECT_EQ(webhook_.DeliveryIds(), (std::vector<std::string>{DeliveryIdOf("1")}));
}

TEST_F(PollOnceTest, DetectionListedTwiceIsPostedTwice) {
  // Nothing is filtered out as a duplicate within a pass; a receiver can tell the repeat by its
  // equal delivery id.
  host_.AddPage(PageOf({MakeDetection("1", 100, "a", 1), MakeDetection("1", 100, "a", 1)}));
  host_.AddPage("[]");

  const Cursor start = StartAt(0);
  PollResult result = Poll(start);
  EXPECT_FALSE(result.err) << ErrorOf(result);
  EXPECT_EQ(result.next, MovedTo(start, 100, "1"));
  auto posts = webhook_.Deliveries();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(DeliveryId(posts[0]), DeliveryIdOf("1"));
  EXPECT_EQ(DeliveryId(posts[1]), DeliveryIdOf("1"));
  // Nothing in the document changes from one post to the next, so a repeat is equal byte for byte.
  EXPECT_EQ(posts[0].body, posts[1].body);
}

TEST_F(PollOnceTest, EmptyDetectionIDGivesADeliveryIDEndingInTheSeparator) {
  // An empty id is not an error: the detection is posted and the cursor takes the empty id over.
  host_.AddPage(PageOf({MakeDetection("", 100, "a", 1)}));

  const Cursor start = StartAt(0, "7");
  PollResult result = Poll(start);
  EXPECT_FALSE(result.err) << ErrorOf(result);
  // The empty id must replace the "7" of the start; keeping the old one would pair it with a time
  // it does not belong to.
  EXPECT_EQ(result.next, MovedTo(start, 100, ""));
  EXPECT_EQ(webhook_.DeliveryIds(), (std::vector<std::string>{"gate-1:detection:"}));
}

// One detection with special characters in its texts and a confidence sent
// as 0.90, posted with and without its snapshot.
TEST_F(PollOnceTest, PostsTheExactSignedDocument) {
  // Mixes escaped and raw forms on purpose: the U+2028 arrives as raw bytes and the U+2029 as an
  // escape, and both must leave as escapes.
  const std::string host_page =
      R"([{"id":"7","time_ms":1500,"playback_ms":1499,"channel":3,)"
      R"("event_type":"obj\u0001ect\u001f","label":" <Per\"son\\&> ",)"
      R"("confidence":0.90,"source":"edge)"
      R"(\t)"
      "\xe2\x80\xa8"  // U+2028 as raw UTF-8
      R"(cam\u2029","snapshot_url":"/api/plugin/detections/gate-1/7/snapshot.jpg"}])";
  // The detection is parsed and written anew, not passed through: 0.90 becomes 0.9, and the angle
  // brackets and ampersand become escapes. The label keeps its blanks and capital, since only the
  // comparison normalises them.
  const std::string detection_json =
      R"({"id":"7","time_ms":1500,"playback_ms":1499,"channel":3,)"
      R"("event_type":"obj\u0001ect\u001f","label":" \u003cPer\"son\\\u0026\u003e ",)"
      R"("confidence":0.9,"source":"edge\t\u2028cam\u2029","snapshot_url":""})";
  const std::string head = R"({"plugin_id":"com.korrimandel.pelorin","camera_id":"gate-1",)"
                           R"("delivery_id":"gate-1:detection:7","detection":)" +
                           detection_json;
  // Bytes whose base64 uses "+" and "/" and needs padding.
  const std::string jpeg = std::string("\xff\xd8\xfb\xff\xbf\x00\x3e\xff\xd9\x01", 10);
  host_.AddSnapshot(SnapshotPath("7"), jpeg);
  // Equals the listed label once that is trimmed and lowered; the quote and backslash are compared
  // as they are.
  exporter_.Labels = {"<per\"son\\&>"};
  // The same value as the listed confidence, so parsing 0.90 must give exactly 0.9 for the
  // detection to pass.
  exporter_.MinimumConfidence = 0.9;
  // The blanks at both ends are part of the key; the signature check below uses them too, so
  // trimming the key would fail the test.
  exporter_.WebhookSecret = " s3cr3t ";

  struct Case {
    bool snapshots;
    std::string body;
  };
  const Case cases[] = {
      {false, head + "}"},
      {true, head + R"(,"evidence_jpeg_base64":")" + Base64(jpeg) + "\"}"},
  };
  // Checks the helper against a literal first, so an error in it is not taken for one in the
  // exporter: 10 bytes give 16 characters, the last two of them padding.
  ASSERT_EQ(Base64(jpeg), "/9j7/78APv/ZAQ==");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshots ? "snapshots on" : "snapshots off");
    host_.AddPage(host_page);
    exporter_.IncludeSnapshot = c.snapshots;
    // The webhook keeps the deliveries of both cases, so each one checks for a single post more
    // than before.
    const std::size_t before = webhook_.Deliveries().size();

    const Cursor start = StartAt(1000);
    PollResult result = Poll(start);
    EXPECT_FALSE(result.err) << ErrorOf(result);
    EXPECT_EQ(result.next, MovedTo(start, 1500, "7"));

    auto posts = webhook_.Deliveries();
    ASSERT_EQ(posts.size(), before + 1);
    const Delivery& post = posts.back();
    EXPECT_EQ(post.body, c.body);
    // Computed over the body as received, so a document changed or written again after signing
    // would not match.
    EXPECT_EQ(post.HeaderValue("X-TESK-Signature"),
              "sha256=" + ReceiverHmacHex(" s3cr3t ", post.body));
    EXPECT_EQ(post.HeaderValue("X-TESK-Delivery-ID"), "gate-1:detection:7");
    EXPECT_EQ(post.HeaderValue("X-TESK-Plugin"), "com.korrimandel.pelorin");
    EXPECT_EQ(post.HeaderValue("Content-Type"), "application/json");
  }
  // The snapshot was fetched from the detection's own reference, once.
  EXPECT_EQ(host_.SnapshotRequests(), (std::vector<std::string>{SnapshotPath("7")}));
}

// Calls matches on a bare Exporter, so no address or camera id is needed; the filter uses only the
// labels and the minimum.
TEST(Matches, LabelAndConfidenceFilter) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    double minimum;
    std::string label;
    double confidence;
    bool want;
  };
  // An empty list lets any label through, but a list holding an empty or blank label matches only
  // detections whose label is empty once trimmed. The Kelvin sign's literal is split before the 9,
  // since a hex escape would otherwise take the digit in as part of itself.
  const Case cases[] = {
      {"trailing blank, upper case", {"person"}, 0.5, "PERSON ", 0.9, true},
      {"configured with leading blank and capital", {" Person"}, 0.5, "person", 0.9, true},
      {"tabs and line breaks", {"person"}, 0, "\tperson\r\n", 0.9, true},
      {"Unicode white space", {"person"}, 0, "\xc2\xa0person\xe3\x80\x80", 0.9, true},
      {"inner blank kept", {"person"}, 0, "per son", 0.9, false},
      {"longer label", {"person"}, 0, "persons", 0.9, false},
      {"second configured label", {"car", "person"}, 0, "Person", 0.9, true},
      {"non-ASCII upper case detection", {"éclair"}, 0, "ÉCLAIR", 0.9, true},
      {"non-ASCII upper case configured", {"ÉCLAIR"}, 0, "éclair", 0.9, true},
      {"Greek", {"σοφια"}, 0, "ΣΟΦΙΑ", 0.9, true},
      {"Kelvin sign lowers to k",
       {"k9"},
       0,
       "\xe2\x84\xaa"
       "9",
       0.9,
       true},
      {"dotted capital I lowers to plain i (simple mapping)",
       {"istanbul"},
       0,
       "İSTANBUL",
       0.9,
       true},
      {"sharp s is not folded to ss", {"strasse"}, 0, "STRAßE", 0.9, false},
      {"capital sharp s lowers to sharp s", {"straße"}, 0, "STRAẞE", 0.9, true},
      {"empty configured label, empty label", {""}, 0, "", 0.9, true},
      {"empty configured label, blank label", {""}, 0, "  ", 0.9, true},
      {"blank configured label, empty label", {"  "}, 0, "", 0.9, true},
      {"empty configured label, other label", {""}, 0, "person", 0.9, false},
      {"no labels, any label", {}, 0, "anything", 0, true},
      {"no labels, negative confidence", {}, 0, "anything", -0.1, false},
      {"confidence equal to the minimum", {"person"}, 0.5, "person", 0.5, true},
      {"confidence just below the minimum", {"person"}, 0.5, "person", 0.49999999, false},
      {"label matches, confidence too low", {}, 0.95, "car", 0.9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so no label or minimum carries over from the row before.
    Exporter e;
    e.Labels = c.labels;
    e.MinimumConfidence = c.minimum;
    Detection d;
    d.Label = c.label;
    d.Confidence = c.confidence;
    EXPECT_EQ(e.matches(d), c.want);
  }
}

}  // namespace
}  // namespace exporter
