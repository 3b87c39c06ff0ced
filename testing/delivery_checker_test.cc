// The delivery checker on hand-made records: each case is a feed, the
// receiver's events in the order they happened, the cursor at the end, and
// the verdict HTTP's order rule gives.
#include "testing/delivery_checker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {
namespace {

using Ids = std::vector<std::int64_t>;

// One event of the receiver on connection `conn`, numbered in list order.
// An answer is the receiver's answer to the latest request it read on its
// connection, but for a stray, which nobody asked for.
struct Step {
  enum Kind { kRequest, kAnswer, kStray, kHeadCut, kEndlessAnswer, kBadSignature, kBodyCut } kind;
  std::size_t conn = 0;
  std::int64_t id = 0;  // of a request
  int status = 0;       // of an answer
};
Step Req(std::size_t conn, std::int64_t id) { return {Step::kRequest, conn, id, 0}; }
Step Ans(std::size_t conn, int status) { return {Step::kAnswer, conn, 0, status}; }
Step Stray(std::size_t conn, int status) { return {Step::kStray, conn, 0, status}; }
// The status stays 204 although the head is not whole, so a judgement by status alone would accept
// the request; the case with the cut head expects its detection lost.
Step HeadCut(std::size_t conn) { return {Step::kHeadCut, conn, 0, 204}; }
Step Endless(std::size_t conn, int status) { return {Step::kEndlessAnswer, conn, 0, status}; }
Step BadSig(std::size_t conn, std::int64_t id) { return {Step::kBadSignature, conn, id, 0}; }
Step BodyCut(std::size_t conn, std::int64_t id) { return {Step::kBodyCut, conn, id, 0}; }

// The expectations default to empty or zero, so a case names the findings it wants and thereby
// also demands that the other lists stay empty. Designated initializers must follow declaration
// order, so moving a field here breaks the table below.
struct Case {
  const char* name = "";
  std::vector<std::pair<std::int64_t, bool>> feed{};  // id and kept; time = 10 * id
  std::vector<Step> steps{};
  std::optional<std::int64_t> cursor_after{};  // the cursor file's after_id; none: no file
  Ids lost{}, counted_though_refused{}, out_of_order{}, duplicated{};
  std::size_t unexpected = 0, malformed = 0;
  // The record does not say which request each answer was written for.
  bool unmarked = false;
};

// Replays the steps in list order, turning each kind into the flags of a received request or a
// written answer, and adds the cursor last. No network is involved.
DeliveryRun Build(const Case& c) {
  DeliveryRun run;
  run.camera = "cam-7";
  // Times follow from ids, so detection 3 is at 30 ms. The cursor below uses the same rule and
  // therefore lands exactly on its detection: after_id 2 gives {20, 2}.
  for (const auto& [id, kept] : c.feed) run.feed.push_back({id, 10 * id, kept});
  std::uint64_t seq = 0;
  for (const Step& s : c.steps) {
    // Creates the connections up to the one named, so that a connection's number equals its index.
    // The reference below is taken after this growth because push_back may move the elements.
    while (run.connections.size() <= s.conn) {
      run.connections.push_back({.number = run.connections.size()});
    }
    ReceiverConnection& conn = run.connections[s.conn];
    // One counter starting at 1 runs across the connections, so that events on different ones can
    // be ordered. In the case of the late-read request, the stray is 3, the request on connection
    // 1 is 4 and the late request on connection 0 is 5.
    ++seq;
    if (s.kind == Step::kRequest || s.kind == Step::kBadSignature || s.kind == Step::kBodyCut) {
      const bool whole = s.kind != Step::kBodyCut;
      conn.requests.push_back({.delivery_id = DeliveryId("cam-7", s.id),
                               .body_whole = whole,
                               .signature_ok = s.kind == Step::kRequest,
                               .document_ok = whole,
                               .seq = seq});
    } else {
      // An endless answer has a whole head and an unfinished body, and a cut head has neither. A
      // stray has the same flags as an ordinary answer and differs only in lacking the request
      // mark.
      WrittenAnswer a{.status = s.status,
                      .head_whole = s.kind != Step::kHeadCut,
                      .body_whole = s.kind == Step::kAnswer || s.kind == Step::kStray,
                      .seq = seq};
      // The mark is the index of the latest request read on this connection, which may differ from
      // the answer's own position. After Req, Ans, Stray, Req, Ans the last answer sits at index 2
      // but is marked for request 1.
      if (s.kind != Step::kStray && !c.unmarked && !conn.requests.empty()) {
        a.for_request = conn.requests.size() - 1;
      }
      conn.answers.push_back(a);
    }
  }
  if (c.cursor_after) run.cursor = CursorPosition{10 * *c.cursor_after, *c.cursor_after};
  return run;
}

// The cases pair answers with requests by position on a connection, not by intent. With Req(0, 1),
// Ans 204, Stray 204, Req(0, 2), Ans 503, the second request takes the stray 204, so detection 2
// is not lost although the receiver meant to refuse it.
TEST(DeliveryChecker, JudgesEachRequestByTheAnswerAtItsPlace) {
  // An unaccepted detection is lost wherever the cursor stands, and is in counted_though_refused
  // as well once the cursor has passed it. With detection 2 answered 500 and the cursor at 1, it
  // is lost but not counted. After a stray has shifted the answers, a request is held refused only
  // if each answer that could be its own refused it.
  const Case cases[] = {
      {.name = "each accepted once, in order",
       .feed = {{1, true}, {2, true}, {3, false}, {4, true}},
       .steps = {Req(0, 1), Ans(0, 204), Req(0, 2), Ans(0, 200), Req(0, 4), Ans(0, 202)},
       .cursor_after = 4},
      {.name = "a 503 the client took for a 204: lost, and the service went on",
       .feed = {{1, true}, {2, true}},
       .steps = {Req(0, 1), Ans(0, 503), Req(0, 2), Ans(0, 204)},
       .cursor_after = 2,
       .lost = {1},
       .counted_though_refused = {1}},
      {.name = "refused, then accepted at the next pass; the later answer accepts only its own",
       .feed = {{1, true}, {2, true}},
       .steps = {Req(0, 1), Ans(0, 503), Req(0, 1), Ans(0, 204), Req(0, 2), Ans(0, 204)},
       .cursor_after = 2},
      {.name = "accepted twice (killed before the save): a duplicate, allowed",
       .feed = {{1, true}, {2, true}},
       .steps = {Req(0, 1), Ans(0, 204), Req(1, 1), Ans(1, 204), Req(1, 2), Ans(1, 204)},
       .cursor_after = 2,
       .duplicated = {1}},
      {.name = "a stray 204 answers the next request by HTTP's rule and accepts it",
       .feed = {{1, true}, {2, true}},
       .steps = {Req(0, 1), Ans(0, 204), Stray(0, 204), Req(0, 2), Ans(0, 503)},
       .cursor_after = 2},
      {.name = "an answer a stray displaced may have been dropped by the client with it",
       .feed = {{1, true}, {2, true}, {3, true}},
       .steps = {Req(0, 1), Ans(0, 204), Stray(0, 204), Req(0, 2), Ans(0, 503), Req(0, 3),
                 Ans(0, 204)},
       .cursor_after = 3},
      {.name = "unmarked answers: what was written after the next request was read is too late",
       .feed = {{1, true}, {2, true}},
       .steps = {Req(0, 1), Ans(0, 503), Req(0, 2), Ans(0, 204)},
       .cursor_after = 2,
       .lost = {1},
       .counted_though_refused = {1},
       .unmarked = true},
      {.name = "unmarked answers: a displaced answer may have been dropped",
       .feed = {{1, true}, {2, true}, {3, true}},
       .steps = {Req(0, 1), Ans(0, 204), Stray(0, 204), Req(0, 2), Ans(0, 503), Req(0, 3),
                 Ans(0, 204)},
       .cursor_after = 3,
       .unmarked = true},
      {.name = "a request whose every possible answer refused it",
       .feed = {{1, true}, {2, true}, {3, true}},
       .steps = {Req(0, 1), Ans(0, 204), Stray(0, 204), Req(0, 2), Ans(0, 503), Req(0, 3),
                 Ans(0, 503)},
       .cursor_after = 3,
       .lost = {3},
       .counted_though_refused = {3}},
      {.name = "a stray on a connection the client dropped answers nothing",
       .feed = {{1, true}},
       .steps = {Req(0, 1), Ans(0, 503), Stray(0, 204), Req(1, 1), Ans(1, 204)},
       .cursor_after = 1},
      {.name = "sent again on a fresh connection after a close without an answer",
       .feed = {{1, true}, {2, true}},
       .steps = {Req(0, 1), Ans(0, 204), Req(0, 2), Req(1, 2), Ans(1, 204)},
       .cursor_after = 2},
      {.name = "a later detection asked for before this one was accepted anywhere",
       .feed = {{1, true}, {2, true}},
       .steps = {Req(0, 1), Ans(0, 503), Req(0, 2), Ans(0, 204), Req(1, 1), Ans(1, 204)},
       .cursor_after = 2,
       .out_of_order = {1}},
      {.name = "a stray written before a late-read request still came first",
       .feed = {{1, true}, {2, true}, {3, true}},
       .steps = {Req(0, 1), Ans(0, 204), Stray(0, 204), Req(1, 3), Req(0, 2), Ans(1, 204),
                 Ans(0, 503)},
       .cursor_after = 3},
      {.name = "the cursor moved past a detection nobody asked for",
       .feed = {{1, true}, {2, false}},
       .cursor_after = 2,
       .lost = {1},
       .counted_though_refused = {1}},
      {.name = "never reached: lost, but not counted",
       .feed = {{1, true}, {2, true}},
       .steps = {Req(0, 1), Ans(0, 204), Req(0, 2), Ans(0, 500)},
       .cursor_after = 1,
       .lost = {2}},
      {.name = "a head cut short is no answer",
       .feed = {{1, true}},
       .steps = {Req(0, 1), HeadCut(0)},
       .lost = {1}},
      {.name = "a 2xx whose body never ends accepts",
       .feed = {{1, true}},
       .steps = {Req(0, 1), Endless(0, 200)},
       .cursor_after = 1},
      {.name = "a redirect answers its request; the request sent after it gets its own answer",
       .feed = {{1, true}},
       .steps = {Req(0, 1), Ans(0, 307), Req(0, 1), Ans(0, 204)},
       .cursor_after = 1},
      {.name = "a detection the filter drops must not be posted",
       .feed = {{1, true}, {2, false}},
       .steps = {Req(0, 1), Ans(0, 204), Req(0, 2), Ans(0, 204)},
       .cursor_after = 2,
       .unexpected = 1},
      {.name = "a body whose signature fails is malformed; one cut short is not judged",
       .feed = {{1, true}},
       .steps = {BadSig(0, 1), Ans(0, 401), BodyCut(1, 1), Ans(1, 204)},
       .cursor_after = 1,
       .malformed = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeliveryRun run = Build(c);
    const DeliveryVerdict v = CheckDelivery(run);
    EXPECT_EQ(v.lost, c.lost);
    EXPECT_EQ(v.counted_though_refused, c.counted_though_refused);
    EXPECT_EQ(v.out_of_order, c.out_of_order);
    EXPECT_EQ(v.duplicated, c.duplicated);
    // For these two only the number of findings is compared, not which requests they name.
    EXPECT_EQ(v.unexpected.size(), c.unexpected);
    EXPECT_EQ(v.malformed.size(), c.malformed);
    // Duplicates do not count against the verdict: the case killed before the save expects
    // duplicated {1} and still ok().
    const bool clean = c.lost.empty() && c.counted_though_refused.empty() &&
                       c.out_of_order.empty() && c.unexpected == 0 && c.malformed == 0;
    EXPECT_EQ(v.ok(), clean) << DescribeVerdict(v);
  }
}

// Connection 0 carries two requests for detection 1, answered by the 204 and the stray 204.
// Connection 1 carries a refused request for 1 and an accepted one for 2. That makes four requests
// and three acceptances for two detections, hence one extra. Detection 3 is not kept, so the
// cursor may pass it.
TEST(DeliveryChecker, CountsRequestsAcceptancesAndDuplicates) {
  const Case c{.feed = {{1, true}, {2, true}, {3, false}},
               .steps = {Req(0, 1), Ans(0, 204), Stray(0, 204), Req(0, 1), Req(1, 1), Ans(1, 503),
                         Req(1, 2), Ans(1, 200)},
               .cursor_after = 3};
  const DeliveryVerdict v = CheckDelivery(Build(c));
  EXPECT_EQ(v.kept, 2u);
  EXPECT_EQ(v.requests, 4u);
  EXPECT_EQ(v.accepted_requests, 3u);
  EXPECT_EQ(v.delivered, 2u);
  EXPECT_EQ(v.duplicated, Ids{1});
  EXPECT_EQ(v.extra_acceptances, 1u);
  EXPECT_TRUE(v.ok());
}

TEST(DeliveryChecker, ReadsTheCursorFile) {
  const auto with_id = ParseCursorFile(
      R"({"binding":{"version":1,"resource":"detections","camera_id":"cam-7","mode":"ingest"},"from_ms":1500,"after_id":"11"})"
      "\n");
  ASSERT_TRUE(with_id.has_value());
  EXPECT_EQ(with_id->from_ms, 1500);
  EXPECT_EQ(with_id->after_id, 11);
  const auto fresh = ParseCursorFile(R"({"from_ms":1500})");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->after_id.has_value());
  // In turn: no JSON at all, a document that is not an object, a from_ms of the wrong type, and an
  // after_id that is not a number.
  for (const char* bad : {"", "[]", R"({"from_ms":"1"})", R"({"from_ms":1,"after_id":"x"})"}) {
    EXPECT_FALSE(ParseCursorFile(bad).has_value()) << bad;
  }
  // A fresh cursor is past what came before its start, and only that.
  DeliveryRun run{.camera = "cam-7", .feed = {{1, 10, true}, {2, 20, true}}};
  // Detection 1 at 10 ms lies before the start at 20 and no request was made for it, so it is
  // reported. Detection 2 lies exactly at 20, which is not yet past.
  run.cursor = CursorPosition{20, std::nullopt};
  EXPECT_EQ(CheckDelivery(run).counted_though_refused, Ids{1});
}

TEST(DeliveryChecker, DescribesTheExchangesOfADetection) {
  // The request for detection 2 is the fourth step, hence #4. It takes the second answer on its
  // connection, which is the stray; the text counts answers from 1 but connections from 0.
  const Case c{.feed = {{1, true}, {2, true}},
               .steps = {Req(0, 1), Ans(0, 204), Stray(0, 204), Req(0, 2)},
               .cursor_after = 2};
  const std::string text = DescribeExchanges(Build(c), "cam-7:detection:2");
  EXPECT_NE(text.find("connection 0:"), std::string::npos) << text;
  EXPECT_NE(text.find("request 2 #4"), std::string::npos) << text;
  EXPECT_NE(text.find("answered by answer 2"), std::string::npos) << text;
  EXPECT_EQ(DescribeExchanges(Build(c), "cam-7:detection:9"), "no request for cam-7:detection:9\n");
}

}  // namespace
}  // namespace testing_support
