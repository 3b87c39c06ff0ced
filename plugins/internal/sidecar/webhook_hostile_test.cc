// Webhook delivery and heartbeats against peers that redirect, answer with a
// body that stalls or is cut short, and over TLS with certificates the trust
// store does or does not vouch for.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/internal/sidecar/runtime.h"
#include "plugins/internal/sidecar/webhook.h"
#include "testing/gtest_support.h"
#include "testing/raw_server.h"
#include "testing/receiver_hmac.h"
#include "testing/recording_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"

namespace sidecar {
namespace {

using testing_support::OnlyRequest;
using testing_support::RecordedRequest;
using testing_support::RecordingServer;

using testing_support::LoopbackServer;

struct Doc {
  std::string text;
};

void WriteJson(base::JsonWriter& w, const Doc& d) {
  w.BeginObject();
  w.Key("detection");
  w.String(d.text);
  w.EndObject();
}

const Doc kDoc{"person"};
const char kDocBody[] = R"({"detection":"person"})";

std::string Hmac(const std::string& key, const std::string& body) {
  return testing_support::ReceiverHmacHex(key, body);
}

// Answers every POST to /hook with a redirect to `location`, recording what
// it received.
class Redirector {
 public:
  Redirector(int code, std::string location) {
    server_.server().Post(
        "/hook", [this, code, location](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard lock(mu_);
            seen_.push_back({req.method, req.target, req.body, req.headers});
          }
          res.set_redirect(location, code);
        });
    server_.server().set_keep_alive_max_count(1);
    EXPECT_OK(server_.Start());
  }
  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedRequest> seen_;
  LoopbackServer server_;
};

// A receiver that answers a redirect with another address (another port is
// another host) must get the very delivery that was sent: the same method,
// body and headers. Only 303, which says the POST was processed and points
// at the result, is followed with a GET.
TEST(WebhookRedirect, DeliveryArrivesWholeAtTheNewAddress) {
  const struct {
    int code;
    const char* method;  // what the new address receives
  } cases[] = {{301, "POST"}, {302, "POST"}, {303, "GET"}, {307, "POST"}, {308, "POST"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    RecordingServer landing;
    landing.Answer(200, "landed", "text/plain");
    Redirector first(c.code, landing.url() + "/landing");
    // User information in the URL makes curl send Basic credentials to the
    // configured receiver; they must not travel on to another host.
    std::string url = first.url() + "/hook";
    url.insert(url.find("//") + 2, "deliver:pw-secret@");
    Webhook hook{.URL = url, .Secret = "s3cret", .PluginID = "com.korrimandel.pelorin"};

    auto status = hook.PostJSON(base::Context(), "cam-7:detection:9", kDoc);
    ASSERT_TRUE(status.has_value()) << status.error().message();

    ASSERT_EQ(first.seen().size(), 1u);
    EXPECT_FALSE(first.seen()[0].Header("Authorization").empty());
    const RecordedRequest got = OnlyRequest(landing);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/landing");
    EXPECT_TRUE(got.Header("Authorization").empty()) << got.Header("Authorization")[0];
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(got.body, kDocBody);
      EXPECT_EQ(got.Header("Content-Type"), std::vector<std::string>{"application/json"});
      EXPECT_EQ(got.Header("X-Tesk-Delivery-Id"), std::vector<std::string>{"cam-7:detection:9"});
      // The signature is no credential: it covers this one body only.
      EXPECT_EQ(got.Header("X-Tesk-Signature"),
                std::vector<std::string>{"sha256=" + Hmac("s3cret", kDocBody)});
    } else {
      EXPECT_EQ(got.body, "");
    }
  }
}

TEST(WebhookRedirect, NewAddressDecidesTheOutcome) {
  RecordingServer landing;
  landing.Answer(500);
  Redirector first(308, landing.url() + "/landing");
  Webhook hook{.URL = first.url() + "/hook", .PluginID = "p"};
  auto status = hook.PostJSON(base::Context(), "d", kDoc);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "post webhook: HTTP 500");
}

TEST(WebhookRedirect, OnlyTenRedirectsAndOnlyToHttp) {
  // /hop/n redirects to /hop/n-1 with a 307; /hop/0 takes the delivery.
  LoopbackServer server;
  server.server().Post(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.status = req.body == kDocBody ? 204 : 400;
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1), 307);
    }
  });
  for (const char* scheme : {"ftp", "file", "gopher", "dict", "scp"}) {
    server.server().Post(
        std::string("/to-") + scheme, [scheme](const httplib::Request&, httplib::Response& res) {
          res.set_redirect(std::string(scheme) + "://127.0.0.1:1/etc/hostname", 307);
        });
  }
  server.server().set_keep_alive_max_count(1);
  ASSERT_OK(server.Start());

  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"/hop/10", true},     {"/hop/11", false},  {"/to-ftp", false}, {"/to-file", false},
      {"/to-gopher", false}, {"/to-dict", false}, {"/to-scp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Webhook hook{.URL = server.url() + c.path, .PluginID = "p"};
    auto status = hook.PostJSON(base::Context(), "d", kDoc);
    EXPECT_EQ(status.has_value(), c.ok) << (status ? "" : status.error().message());
    if (!status) {
      EXPECT_EQ(status.error().message().rfind("post webhook: ", 0), 0u);
    }
  }
}

TEST(WebhookTls, UnknownCertificateIsRefusedUntilItsCaIsTrusted) {
  testing_support::TempDir dir;
  const auto ca = testing_support::MakeTlsTestCa(dir.path());
  ASSERT_OK(ca);
  std::mutex mu;
  std::vector<std::string> bodies;
  LoopbackServer receiver(ca->server);
  receiver.server().Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    bodies.push_back(req.body);
    res.status = 204;
  });
  ASSERT_OK(receiver.Start());
  ASSERT_EQ(receiver.url().rfind("https://", 0), 0u);

  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "CA trusted" : "CA unknown");
    testing_support::ScopedEnv file("SSL_CERT_FILE",
                                    trusted ? std::optional(ca->ca_file) : std::nullopt);
    testing_support::ScopedEnv cert_dir("SSL_CERT_DIR", std::nullopt);
    base::HttpClient client(std::chrono::seconds(30));
    Webhook hook{
        .Client = &client, .URL = receiver.url() + "/hook", .Secret = "s", .PluginID = "p"};
    auto status = hook.PostJSON(base::Context(), "d", kDoc);
    if (trusted) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message().rfind("post webhook: SSL certificate problem", 0), 0u)
          << status.error().message();
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(bodies, std::vector<std::string>{kDocBody});
}

// Webhooks and heartbeats are judged by their status alone: what the body
// does after a 2xx head never turns an accepted post into a failure, and a
// refusal is reported without waiting for its body.
TEST(StatusOnly, BodyAfterTheHeadNeverChangesTheOutcome) {
  using std::chrono::seconds;
  const struct {
    const char* name;
    std::string answer;
    bool stall;           // else the connection closes
    const char* webhook;  // the error, or nullptr for success
    const char* heartbeat;
  } cases[] = {
      {"200, body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\"", false,
       nullptr, nullptr},
      {"200, body stalls", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\"", true, nullptr,
       nullptr},
      {"202, chunked body stalls",
       "HTTP/1.1 202 Accepted\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nqueued", true, nullptr,
       nullptr},
      {"503, body stalls", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbusy",
       true, "post webhook: HTTP 503", "post heartbeat: HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RawServer peer([&c](testing_support::RawServer::Connection& conn) {
      if (conn.Send(c.answer) && c.stall) conn.Pause(seconds(300));
    });
    base::HttpClient client(seconds(120));
    const auto start = std::chrono::steady_clock::now();
    Webhook hook{.Client = &client, .URL = peer.url() + "/hook", .Secret = "s", .PluginID = "p"};
    auto posted = hook.PostJSON(base::Context(), "d", kDoc);
    Runtime host{.Client = &client, .BaseURL = peer.url(), .Token = "t"};
    auto beat = host.Heartbeat(base::Context().WithTimeout(seconds(100)), true, "ok");
    // Far below the client's and the beat's limits: nothing waited.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(60));
    if (c.webhook == nullptr) {
      EXPECT_TRUE(posted.has_value()) << posted.error().message();
      EXPECT_TRUE(beat.has_value()) << beat.error().message();
    } else {
      ASSERT_FALSE(posted.has_value());
      EXPECT_EQ(posted.error().message(), c.webhook);
      ASSERT_FALSE(beat.has_value());
      EXPECT_EQ(beat.error().message(), c.heartbeat);
    }
  }
}

}  // namespace
}  // namespace sidecar
