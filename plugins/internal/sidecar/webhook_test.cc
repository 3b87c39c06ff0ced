/*
 * Exercises Webhook::PostJSON end to end: a test fills in a Webhook, posts the sample document to
 * a loopback server, then compares the returned status and the recorded request with values worked
 * out in the test. Signatures are recomputed from the body that arrived, so a signature over
 * anything else shows up as a mismatch. Refusals that come before the post are also checked from
 * the server's side, by its having recorded no request. The later tests cover status codes,
 * encoding and transport failures, and the two sources of a time limit, the context and the
 * client.
 */
#include "plugins/internal/sidecar/webhook.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "testing/gtest_support.h"
#include "testing/raw_server.h"
#include "testing/receiver_hmac.h"
#include "testing/recording_server.h"

namespace sidecar {
namespace {

using testing_support::ClosedURL;
using testing_support::OnlyRequest;
using testing_support::RecordedRequest;
using testing_support::RecordingServer;

using namespace std::chrono_literals;

// The sample payload. PostJSON accepts it because a matching WriteJson overload stands in the same
// namespace, where argument-dependent lookup finds it when the template is instantiated.
struct Delivery {
  std::string camera;
  std::string label;
  double confidence = 0;
  std::int64_t id = 0;
};

// The keys are written in the order of kDeliveryBody. The tests compare bodies as text, so a
// reordered or added key here needs the same change there.
void WriteJson(base::JsonWriter& w, const Delivery& d) {
  w.BeginObject();
  w.Key("camera_id");
  w.String(d.camera);
  w.Key("label");
  w.String(d.label);
  w.Key("confidence");
  w.Number(d.confidence);
  w.Key("id");
  w.Int(d.id);
  w.EndObject();
}

const Delivery kDelivery{"front-door", "<person> & co", 0.90, 1042};
const char kDeliveryBody[] =
    R"({"camera_id":"front-door","label":"\u003cperson\u003e \u0026 co","confidence":0.9,"id":1042})";

std::string ReceiverHmacHex(const std::string& key, const std::string& body) {
  return testing_support::ReceiverHmacHex(key, body);
}

// Leaves Secret and StandardKeys empty, so the hook is unsigned until a test sets one of them.
Webhook HookFor(const RecordingServer& server) {
  return Webhook{.URL = server.url() + "/hook", .PluginID = "com.korrimandel.pelorin"};
}

// Rows with more than one bad field pin the order of the checks. The ftp URL with both identifiers
// empty must report the URL, and the good URL with both empty must report the plugin ID.
TEST(WebhookPostJSON, RefusesBadTargetsAndIdentifiersInOrder) {
  RecordingServer server;
  const std::string good = server.url() + "/hook";
  struct Case {
    std::string url;
    std::string plugin;
    std::string delivery;
    std::string message;
  };
  // The identifiers made of white space count as empty because PostEncoded trims them first; the
  // plugin row includes a no-break space (U+00A0), so trimming has to go beyond ASCII.
  const Case cases[] = {
      {"ftp://127.0.0.1/hook", "p", "d", "webhook URL must be http or https"},
      {"http:///hook", "p", "d", "webhook URL must be http or https"},
      {"http://", "p", "d", "webhook URL must be http or https"},
      {"http://:8080/hook", "p", "d", "webhook URL must be http or https"},
      {"//127.0.0.1/hook", "p", "d", "webhook URL must be http or https"},
      {"/hook", "p", "d", "webhook URL must be http or https"},
      {"127.0.0.1:8080", "p", "d", "webhook URL must be http or https"},
      {"http://exa mple.com/", "p", "d", "webhook URL must be http or https"},
      {"http://[::1/hook", "p", "d", "webhook URL must be http or https"},
      {"", "p", "d", "webhook URL must be http or https"},
      {"ftp://127.0.0.1/hook", "", "", "webhook URL must be http or https"},
      {good, "", "", "plugin ID is required"},
      {good, " \t\u00a0", "d", "plugin ID is required"},
      {good, "p", "", "delivery ID is required"},
      {good, "p", "  \n", "delivery ID is required"},
  };
  for (const Case& c : cases) {
    Webhook hook{.URL = c.url, .Secret = "s", .PluginID = c.plugin};
    auto status = hook.PostJSON(base::Context(), c.delivery, kDelivery);
    ASSERT_FALSE(status.has_value()) << c.url;
    EXPECT_EQ(status.error().message(), c.message) << c.url;
    // These refusals are plain messages that wrap no other error, unlike the encode, build and
    // post failures.
    EXPECT_EQ(status.error().cause(), nullptr);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(IsHTTPURL, AcceptsHttpAndHttpsWithAHostInAnyCase) {
  for (const char* raw :
       {"http://example.com", "https://example.com:8443/a?b=c#d", "HTTP://127.0.0.1:9/hook",
        "HtTpS://[::1]/", "  http://h/x \t", "http://user:pw@h/"}) {
    EXPECT_TRUE(isHTTPURL(raw)) << raw;
  }
}

TEST(WebhookPostJSON, AcceptsSchemeInCapitals) {
  RecordingServer server;
  Webhook hook = HookFor(server);
  hook.URL = "HTTP" + server.url().substr(4) + "/hook";
  auto status = hook.PostJSON(base::Context(), "front-door:detection:1042", kDelivery);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(OnlyRequest(server).target, "/hook");
}

TEST(WebhookPostJSON, SendsTheStoredURLOnly) {
  // The check reads the URL trimmed, but the request goes to the text as
  // stored, and white space around it makes no valid target.
  RecordingServer server;
  Webhook hook = HookFor(server);
  // The added spaces pass isHTTPURL, which trims. The stored text is then two characters longer
  // than its trimmed form, which sends PostEncoded into the second parse, and that one fails.
  hook.URL = " " + hook.URL + " ";
  auto status = hook.PostJSON(base::Context(), "d", kDelivery);
  ASSERT_FALSE(status.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is the URL parser's own wording.
  EXPECT_EQ(status.error().message().rfind("build webhook request: ", 0), 0u)
      << status.error().message();
  EXPECT_TRUE(server.requests().empty());
}

TEST(WebhookPostJSON, SignedRequestCarriesExactlyItsHeadersAndBody) {
  RecordingServer server;
  Webhook hook = HookFor(server);
  hook.Secret = "s3cret";
  auto status = hook.PostJSON(base::Context(), "front-door:detection:1042", kDelivery);
  ASSERT_TRUE(status.has_value()) << status.error().message();

  RecordedRequest r = OnlyRequest(server);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/hook");
  EXPECT_EQ(r.body, kDeliveryBody);  // compact, no line break at the end
  // Names arrive in canonical capitalisation.
  EXPECT_EQ(r.ExactHeader("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(r.ExactHeader("X-Tesk-Plugin"), std::vector<std::string>{"com.korrimandel.pelorin"});
  EXPECT_EQ(r.ExactHeader("X-Tesk-Delivery-Id"),
            std::vector<std::string>{"front-door:detection:1042"});
  auto signature = r.ExactHeader("X-Tesk-Signature");
  ASSERT_EQ(signature.size(), 1u);
  // 7 characters of "sha256=" and 64 hex digits for the 32 bytes of the MAC.
  EXPECT_EQ(signature[0].size(), 71u);
  EXPECT_EQ(signature[0], "sha256=" + ReceiverHmacHex("s3cret", r.body));
  EXPECT_FALSE(r.HasHeader("Authorization"));
}

// The Standard Webhooks signature as a receiver computes it, with OpenSSL
// directly: "v1," and the base64 of HMAC-SHA256 over id.timestamp.body.
std::string ReceiverStandardSignature(const std::string& key, const std::string& signed_text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac,
       &mac_len);
  // EVP_EncodeBlock writes 4 characters for each 3 bytes begun, and a final zero byte: the 32-byte
  // MAC takes 44 + 1 = 45. The returned length leaves out the zero byte, so n is 44.
  unsigned char b64[65];
  const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(mac_len));
  return "v1," + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
}

TEST(WebhookPostJSON, StandardKeysAddTheirHeadersBesideTodaysUnchanged) {
  RecordingServer server;
  Webhook hook = HookFor(server);
  hook.Secret = "s3cret";
  // Kept in a named vector because StandardKeys is a span that owns nothing; the strings must live
  // until PostJSON returns.
  const std::vector<std::string> keys = {"current key", "previous key"};
  hook.StandardKeys = keys;
  // The two clock readings bracket the post. All three times are cut to whole seconds before they
  // are compared, so a post within the same second as `before` still satisfies the lower bound.
  const auto before = std::chrono::system_clock::now();
  auto status = hook.PostJSON(base::Context(), "front-door:detection:1042", kDelivery);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(status.has_value()) << status.error().message();

  RecordedRequest r = OnlyRequest(server);
  EXPECT_EQ(r.body, kDeliveryBody);
  EXPECT_EQ(r.ExactHeader("X-Tesk-Signature"),
            std::vector<std::string>{"sha256=" + ReceiverHmacHex("s3cret", r.body)});
  EXPECT_EQ(r.ExactHeader("Webhook-Id"), std::vector<std::string>{"front-door:detection:1042"});
  const std::string stamp = r.HeaderValue("Webhook-Timestamp");
  ASSERT_FALSE(stamp.empty());
  // With digits only, stoll below reads the whole text rather than a numeric prefix of it.
  ASSERT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  const auto seconds = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(std::stoll(stamp), seconds(before));
  EXPECT_LE(std::stoll(stamp), seconds(after));
  const std::string signed_text = "front-door:detection:1042." + stamp + "." + r.body;
  // One signature per key in the order of the keys, joined by a single space, so a receiver that
  // still holds the previous key finds a match too.
  EXPECT_EQ(r.ExactHeader("Webhook-Signature"),
            std::vector<std::string>{ReceiverStandardSignature("current key", signed_text) + " " +
                                     ReceiverStandardSignature("previous key", signed_text)});
}

// Read from the raw request: cpp-httplib's server percent-decodes header
// values, which would hide the very encoding this checks.
TEST(WebhookPostJSON, TheStandardIdOfANonAsciiDeliveryIdIsPercentEncodedAndSigned) {
  std::mutex mu;
  std::string head, body, stamp, signature;
  testing_support::RawServer server([&](testing_support::RawServer::Connection& c) {
    {
      // The fields are stored before the answer goes out, so they are filled in by the time
      // PostJSON succeeds. The inner block releases the lock before the send.
      const std::lock_guard lock(mu);
      head = c.head();
      body = c.body();
      stamp = c.header("Webhook-Timestamp");
      signature = c.header("Webhook-Signature");
    }
    c.Send("HTTP/1.1 204 No Content\r\n\r\n");
  });
  Webhook hook{.URL = server.url() + "/hook", .PluginID = "com.korrimandel.pelorin"};
  const std::vector<std::string> keys = {"current key"};
  hook.StandardKeys = keys;
  // The bytes c3 a4 are one non-ASCII letter in UTF-8. The Webhook-Id header must carry them as
  // %C3%A4, while the colons stay as they are.
  auto status = hook.PostJSON(base::Context(), "kamera-\xc3\xa4:detection:5", kDelivery);
  ASSERT_TRUE(status.has_value()) << status.error().message();

  const std::lock_guard lock(mu);
  // The line breaks on both sides make this match the complete header line, not just part of a
  // value.
  EXPECT_NE(head.find("\r\nWebhook-Id: kamera-%C3%A4:detection:5\r\n"), std::string::npos) << head;
  // The contract's own header keeps the id as it always was.
  EXPECT_NE(head.find("\r\nX-Tesk-Delivery-Id: kamera-\xc3\xa4:detection:5\r\n"), std::string::npos)
      << head;
  // The signed text starts with the encoded id, the form a receiver reads from Webhook-Id; signing
  // the raw id would fail to verify there.
  EXPECT_EQ(signature, ReceiverStandardSignature(
                           "current key", "kamera-%C3%A4:detection:5." + stamp + "." + body));
}

TEST(WebhookPostJSON, SecretIsUsedByteForByte) {
  // The explicit length 3 keeps the zero byte and the b after it; built from the bare literal, the
  // string would end at "a". A single space is not an empty secret, so it must still sign.
  for (const std::string& secret :
       {std::string(" "), std::string("  key  "), std::string("a\0b", 3)}) {
    RecordingServer server;
    Webhook hook = HookFor(server);
    hook.Secret = secret;
    auto status = hook.PostJSON(base::Context(), "d", kDelivery);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    RecordedRequest r = OnlyRequest(server);
    EXPECT_EQ(r.ExactHeader("X-Tesk-Signature"),
              std::vector<std::string>{"sha256=" + ReceiverHmacHex(secret, r.body)})
        << "secret of " << secret.size() << " bytes";
  }
}

TEST(WebhookPostJSON, EmptySecretSendsUnsigned) {
  RecordingServer server;
  auto status = HookFor(server).PostJSON(base::Context(), "d", kDelivery);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  RecordedRequest r = OnlyRequest(server);
  EXPECT_FALSE(r.HasHeader("X-Tesk-Signature"));
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_EQ(r.ExactHeader("X-Tesk-Plugin"), std::vector<std::string>{"com.korrimandel.pelorin"});
  EXPECT_EQ(r.ExactHeader("X-Tesk-Delivery-Id"), std::vector<std::string>{"d"});
  EXPECT_EQ(r.body, kDeliveryBody);
}

TEST(WebhookPostJSON, OnlyTwoHundredsSucceed) {
  RecordingServer server;
  Webhook hook = HookFor(server);
  hook.Secret = "s";
  for (int code : {200, 201, 202, 204}) {
    server.Answer(code);
    auto status = hook.PostJSON(base::Context(), "d", kDelivery);
    EXPECT_TRUE(status.has_value()) << code << ": " << status.error().message();
  }
  // The answer's text "refused" must not appear in the error, since the body is closed unread.
  for (int code : {400, 500}) {
    server.Answer(code, "refused");
    auto status = hook.PostJSON(base::Context(), "d", kDelivery);
    ASSERT_FALSE(status.has_value()) << code;
    EXPECT_EQ(status.error().message(), "post webhook: HTTP " + std::to_string(code));
  }
  // Four accepted posts and two refused ones: a refusal is not tried again.
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST(WebhookPostJSON, UnencodablePayloadSendsNothing) {
  RecordingServer server;
  Webhook hook = HookFor(server);
  hook.Secret = "s";
  Delivery bad = kDelivery;
  // JSON has no form for NaN, so the writer records an error, and PostEncoded checks for it before
  // it signs or sends anything.
  bad.confidence = std::numeric_limits<double>::quiet_NaN();
  auto status = hook.PostJSON(base::Context(), "d", bad);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "encode webhook payload: json: unsupported value: NaN");
  EXPECT_NE(status.error().cause(), nullptr);
  EXPECT_TRUE(server.requests().empty());
}

TEST(WebhookPostJSON, ReportsTransportFailuresWithTheCauseAttached) {
  Webhook hook{.URL = ClosedURL() + "/hook", .Secret = "top-secret-value", .PluginID = "p"};
  auto status = hook.PostJSON(base::Context(), "d", kDelivery);
  ASSERT_FALSE(status.has_value());
  const base::Error& err = status.error();
  ASSERT_NE(err.cause(), nullptr);
  // Wrapping puts the step's name and a colon before the cause's message and keeps the cause
  // itself reachable.
  EXPECT_EQ(err.message(), "post webhook: " + err.cause()->message());
  EXPECT_EQ(err.message().find("top-secret-value"), std::string::npos);
}

TEST(WebhookPostJSON, CarriesTheCallerDeadline) {
  RecordingServer server;
  server.Hold();
  Webhook hook{.URL = server.url() + "/hook", .PluginID = "p"};
  // The hook uses the default client here, and the server holds the request, so the context's 300
  // ms must end it.
  auto status = hook.PostJSON(base::Context().WithTimeout(300ms), "d", kDelivery);
  ASSERT_FALSE(status.has_value());
  // The error kind must still be found through the "post webhook" wrapping, so callers can tell a
  // timeout from other failures.
  EXPECT_TRUE(status.error().Is(base::ErrorKind::kDeadlineExceeded)) << status.error().message();
  EXPECT_EQ(status.error().message().rfind("post webhook: ", 0), 0u);
}

TEST(WebhookPostJSON, UsesItsOwnClientWhenSet) {
  // Only the client's own 200 ms limit can end this request.
  RecordingServer server;
  server.Hold();
  // The hook stores only a pointer to this client, so the client has to outlive the post.
  base::HttpClient limited(200ms);
  Webhook hook{.Client = &limited, .URL = server.url() + "/hook", .PluginID = "p"};
  auto status = hook.PostJSON(base::Context(), "d", kDelivery);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(base::ErrorKind::kDeadlineExceeded)) << status.error().message();
}

}  // namespace
}  // namespace sidecar
