// The simulated webhook receiver: signature verification, what it answers
// and records for deliveries sent by the service's own webhook client, and
// saved snapshots.
#include "tools/pelorin-sim/webhook_receiver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/http_client.h"
#include "plugins/internal/sidecar/signature.h"
#include "plugins/internal/sidecar/webhook.h"
#include "testing/file_text.h"
#include "testing/temp_dir.h"
#include "tools/pelorin-sim/base64.h"

namespace pelorin_sim {
namespace {

TEST(CheckSignature, AcceptsOnlyTheBodysHmac) {
  const std::string body = R"({"delivery_id":"cam-7:detection:812"})";
  // "sha256=" is 7 characters and the digest 64 hex digits, 71 in all.
  const std::string good = "sha256=" + sidecar::HmacSha256Hex("s3cret ", body);
  std::string flipped = good;
  // Swaps the last digit for a different one that is still valid hex, so only the comparison can
  // reject it.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string secret;
    std::string body;
    std::optional<std::string> header;
    SignatureCheck want;
  };
  // Each bad case departs from the good one in a single way. substr(7) drops just the prefix and
  // substr(0, 70) just the last of the 71 characters. Without a secret, a header is reported as
  // unchecked, and a missing one still as unsigned.
  const Case cases[] = {
      {"good", "s3cret ", body, good, SignatureCheck::kOk},
      {"secret without its trailing space", "s3cret", body, good, SignatureCheck::kBad},
      {"one digit changed", "s3cret ", body, flipped, SignatureCheck::kBad},
      {"body with a line break added", "s3cret ", body + "\n", good, SignatureCheck::kBad},
      {"no prefix", "s3cret ", body, good.substr(7), SignatureCheck::kBad},
      {"digits cut short", "s3cret ", body, good.substr(0, 70), SignatureCheck::kBad},
      {"upper-case prefix and digits", "s3cret ", body, upper, SignatureCheck::kBad},
      {"empty header", "s3cret ", body, std::string(), SignatureCheck::kBad},
      {"no header", "s3cret ", body, std::nullopt, SignatureCheck::kUnsigned},
      {"no secret, header", "", body, good, SignatureCheck::kUnchecked},
      {"no secret, no header", "", body, std::nullopt, SignatureCheck::kUnsigned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> header;
    // Only set when the case has a header, so that the empty header and the missing one reach
    // CheckSignature as different inputs. The view points into the case, which outlives the call.
    if (c.header) header = *c.header;
    EXPECT_EQ(CheckSignature(c.secret, c.body, header), c.want);
  }
}

TEST(DecodeBase64, DecodesPaddedStandardBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Empty text is valid and gives an empty string, not a failure. The accepted cases cover two,
  // one and no padding characters as well as "+" and "/"; the rejected ones show that the decoder
  // is strict and does not skip or repair anything.
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"/9j/2Q==", std::string("\xff\xd8\xff\xd9")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"Zg", std::nullopt},        // not padded
      {"Zm9v\n", std::nullopt},    // line break
      {"Zg=a", std::nullopt},      // padding inside
      {"Z===", std::nullopt},      // too much padding
      {"Zg==Zm9v", std::nullopt},  // padding before the end
      {"Zm-_", std::nullopt},      // URL alphabet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.want);
  }
}

// The document the service posts, with a snapshot.
struct Payload {
  std::string delivery_id;
  std::string detection_id;
  std::int64_t time_ms = 0;
  // Empty means that the document has no evidence field at all.
  std::string snapshot;
};

// Writes the keys that ReadBody looks for. The receiver does not read plugin_id or the delivery_id
// in the body: it takes the delivery id from the header.
void WriteJson(base::JsonWriter& w, const Payload& p) {
  w.BeginObject();
  w.Key("plugin_id");
  w.String("com.korrimandel.pelorin");
  w.Key("camera_id");
  w.String("cam-7");
  w.Key("delivery_id");
  w.String(p.delivery_id);
  w.Key("detection");
  w.BeginObject();
  w.Key("id");
  w.String(p.detection_id);
  w.Key("time_ms");
  // Has to be written as an integer, because ReadBody ignores a time_ms of another kind.
  w.Int(p.time_ms);
  w.Key("label");
  w.String("person");
  w.Key("confidence");
  w.Number(0.9);
  w.EndObject();
  // The key is left out rather than written empty: ReadBody would take an empty string as a
  // snapshot of no bytes.
  if (!p.snapshot.empty()) {
    w.Key("evidence_jpeg_base64");
    w.Base64String(p.snapshot);
  }
  w.EndObject();
}

class ReceiverTest : public ::testing::Test {
 protected:
  // Posts as the service does, through its webhook client.
  base::Status Post(const WebhookReceiver& receiver, const std::string& secret, const Payload& p) {
    // The secret is the sender's and may differ from the receiver's, which is how the tests
    // produce bad and missing signatures.
    sidecar::Webhook hook{&client_, receiver.url(), secret, "com.korrimandel.pelorin"};
    return hook.PostJSON(base::Context(), p.delivery_id, p);
  }
  // At(812, 100) gives the delivery id "cam-7:detection:812" and the detection id "812". Calling
  // it again with the same id therefore makes a repeat.
  static Payload At(std::int64_t id, std::int64_t time_ms, std::string snapshot = "") {
    return {"cam-7:detection:" + std::to_string(id), std::to_string(id), time_ms,
            std::move(snapshot)};
  }

  base::HttpClient client_{std::chrono::seconds(30)};
};

TEST_F(ReceiverTest, RejectsDeliveriesWithoutAValidSignature) {
  // The settings are, in order, the secret, the fail rate, the save folder and the seed.
  WebhookReceiver receiver({"s3cret ", 0, "", 1}, NullSink());
  // Port 0 asks the system for a free port, so tests do not clash; the address is read from url()
  // after the start.
  ASSERT_TRUE(receiver.Start(0));
  EXPECT_TRUE(Post(receiver, "s3cret ", At(1, 100)));
  auto wrong = Post(receiver, "other", At(2, 200));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "post webhook: HTTP 401");
  // With an empty secret the client sends no signature header, which the record shows as kUnsigned
  // and not as kBad.
  auto unsigned_post = Post(receiver, "", At(3, 300));
  ASSERT_FALSE(unsigned_post);
  EXPECT_EQ(unsigned_post.error().message(), "post webhook: HTTP 401");

  // Refused deliveries are recorded as well, so all three are listed, oldest first.
  const auto got = receiver.Deliveries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].signature, SignatureCheck::kOk);
  EXPECT_EQ(got[0].status, 204);
  EXPECT_EQ(got[1].signature, SignatureCheck::kBad);
  EXPECT_EQ(got[2].signature, SignatureCheck::kUnsigned);
}

TEST_F(ReceiverTest, MarksRepeatsAndDeliveriesOutOfOrder) {
  std::vector<std::string> lines;
  // Guards lines, since the sink may run on another thread than the test. Both are declared before
  // the receiver, so they outlive it and its last call to the sink.
  std::mutex mu;
  WebhookReceiver receiver({"", 0, "", 1}, [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  ASSERT_TRUE(receiver.Start(0));
  ASSERT_TRUE(Post(receiver, "", At(9, 100)));
  ASSERT_TRUE(Post(receiver, "", At(10, 100)));  // same time, larger id: in order
  ASSERT_TRUE(Post(receiver, "", At(10, 100)));  // repeat
  // The furthest position is (100, 10) by now. (100, 8) is behind it by id and (50, 11) by time,
  // although 11 is the largest id so far.
  ASSERT_TRUE(Post(receiver, "", At(8, 100)));   // same time, smaller id
  ASSERT_TRUE(Post(receiver, "", At(11, 50)));   // earlier time

  const auto got = receiver.Deliveries();
  ASSERT_EQ(got.size(), 5u);
  const bool repeat[] = {false, false, true, false, false};
  // The repeat at index 2 is not late: its position equals the last one, and repeats are left out
  // of that check.
  const bool late[] = {false, false, false, true, true};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].delivery_id);
    EXPECT_EQ(got[i].repeat, repeat[i]);
    EXPECT_EQ(got[i].out_of_order, late[i]);
    EXPECT_EQ(got[i].signature, SignatureCheck::kUnsigned);
  }
  std::lock_guard lock(mu);
  // No waiting is needed: the receiver prints a line before it answers, and each Post returns only
  // after its answer.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("hook  cam-7:detection:9  person 0.90  sig=unsigned  snapshot=none"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[2].find("-> 204  REPEAT (accepted before)"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("OUT OF ORDER"), std::string::npos) << lines[3];
}

TEST_F(ReceiverTest, FailRateAnswers503AndTheRetryIsMarked) {
  // A fail rate of 1 is above every possible draw, so each valid delivery is answered with 503.
  WebhookReceiver failing({"k", 1, "", 1}, NullSink());
  ASSERT_TRUE(failing.Start(0));
  auto first = Post(failing, "k", At(5, 100));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "post webhook: HTTP 503");
  // Sends the same delivery id again, as a client does after a 503.
  ASSERT_FALSE(Post(failing, "k", At(5, 100)));
  const auto got = failing.Deliveries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].repeat);
  // A repeat is an id seen before with any answer, so it is marked although the first attempt was
  // never accepted.
  EXPECT_TRUE(got[1].repeat);
  EXPECT_EQ(got[1].status, 503);
  EXPECT_EQ(got[1].signature, SignatureCheck::kOk);  // checked before the failure is chosen

  // A share in between fails some deliveries and accepts others.
  WebhookReceiver some({"", 0.5, "", 42}, NullSink());
  ASSERT_TRUE(some.Start(0));
  int failed = 0;
  // Ids and times rise together, so each delivery is new and in order, and only the draw decides.
  // The fixed seed gives the same draws in every run.
  for (int i = 1; i <= 40; ++i) failed += Post(some, "", At(i, i)) ? 0 : 1;
  EXPECT_GT(failed, 0);
  EXPECT_LT(failed, 40);
}

TEST_F(ReceiverTest, SavesEachAuthenticSnapshotUnderItsDeliveryId) {
  testing_support::TempDir dir;
  // Neither level exists yet, so Start has to create both.
  const std::string folder = dir.path() + "/snaps/nested";
  WebhookReceiver receiver({"k", 0, folder, 1}, NullSink());
  ASSERT_TRUE(receiver.Start(0));
  const std::string jpeg("\xff\xd8\xff\xe0 any bytes \x00\x01 \xff\xd9", 19);
  // The receiver writes the bytes as they come and does not decode them as a picture, so they need
  // not be a real JPEG.
  ASSERT_TRUE(Post(receiver, "k", At(812, 100, jpeg)));
  ASSERT_TRUE(Post(receiver, "k", At(813, 200)));              // no snapshot: nothing saved
  // Signed with a secret other than "k", so the answer is 401 and the snapshot must not reach the
  // disk.
  ASSERT_FALSE(Post(receiver, "forged", At(814, 300, jpeg)));  // refused: nothing saved

  // The colons of the delivery id become "_" in the file name, and the file must match the sent
  // bytes exactly.
  EXPECT_EQ(testing_support::ReadFileText(folder + "/cam-7_detection_812.jpg"), jpeg);
  EXPECT_FALSE(std::filesystem::exists(folder + "/cam-7_detection_813.jpg"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/cam-7_detection_814.jpg"));
  const auto got = receiver.Deliveries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].has_snapshot);
  EXPECT_EQ(got[0].snapshot.size(), jpeg.size());
  EXPECT_FALSE(got[1].has_snapshot);
}

TEST_F(ReceiverTest, RefusesABodyThatIsNotADelivery) {
  WebhookReceiver receiver({"", 0, "", 1}, NullSink());
  ASSERT_TRUE(receiver.Start(0));
  // Built by hand because the webhook client can only post well-formed documents.
  base::HttpRequest req;
  req.method = "POST";
  req.url = receiver.url();
  // With an id present and no secret set, the body is the only thing left to refuse.
  req.headers.Set("X-Tesk-Delivery-Id", "cam-7:detection:1");
  req.body = "not json";
  auto res = client_.Do(req);
  // An HTTP error status is still a completed exchange for the client, so the result holds a value
  // and the 400 is read from it.
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 400);
}

TEST(SanitizeFileName, KeepsOnlySafeCharacters) {
  EXPECT_EQ(SanitizeFileName("cam-7:detection:812"), "cam-7_detection_812");
  // Each "/" becomes "_", giving ".._.._etc_passwd", and the leading dot then adds the "_" in
  // front. Dots inside the name are kept.
  EXPECT_EQ(SanitizeFileName("../../etc/passwd"), "_.._.._etc_passwd");
  EXPECT_EQ(SanitizeFileName(""), "_");
  EXPECT_EQ(SanitizeFileName("a b/c"), "a_b_c");
}

}  // namespace
}  // namespace pelorin_sim
