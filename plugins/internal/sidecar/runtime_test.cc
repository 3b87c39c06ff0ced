/*
 * Runs Runtime against local recording servers and compares what arrived with what was expected.
 * Heartbeat tests cover the URL, the headers, the JSON body and the way failures are wrapped;
 * tests of Do check that a caller's request and the client's answer pass through with little
 * change. Servers that hold their answer exercise deadlines and cancellation, and a second server
 * posing as a proxy shows which route a request took.
 */
#include "plugins/internal/sidecar/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "plugins/internal/sidecar/url_check.h"
#include "testing/gtest_support.h"
#include "testing/recording_server.h"
#include "testing/scoped_env.h"

namespace sidecar {
namespace {

using testing_support::ClosedURL;
using testing_support::OnlyRequest;
using testing_support::RecordedRequest;
using testing_support::RecordingServer;

using namespace std::chrono_literals;

using HostServer = testing_support::RecordingServer;

// One server takes the heartbeats of every case in turn, so the recorded requests line up with the
// cases by index.
TEST(RuntimeHeartbeat, PostsUnderTheBasePathWithItsQuery) {
  HostServer host;
  struct Case {
    std::string base_suffix;
    std::string target;
  };
  // In "/base///?a=1" the slashes stand before the query, so trimming the end of the whole URL
  // misses them and the path has to be trimmed separately. Inner double slashes and percent
  // escapes must come through unchanged.
  const Case cases[] = {
      {"/base", "/base/api/plugin/heartbeat"},
      {"/base/", "/base/api/plugin/heartbeat"},
      {"/base///", "/base/api/plugin/heartbeat"},
      {"/base?a=1", "/base/api/plugin/heartbeat?a=1"},
      {"/base/?a=1", "/base/api/plugin/heartbeat?a=1"},
      {"/base///?a=1", "/base/api/plugin/heartbeat?a=1"},
      {"", "/api/plugin/heartbeat"},
      {"/", "/api/plugin/heartbeat"},
      {"///", "/api/plugin/heartbeat"},
      {"?a=1&b=x%20y", "/api/plugin/heartbeat?a=1&b=x%20y"},
      {"/a//b/", "/a//b/api/plugin/heartbeat"},
      {"/p%20q/", "/p%20q/api/plugin/heartbeat"},
  };
  for (const Case& c : cases) {
    Runtime rt{.BaseURL = host.url() + c.base_suffix};
    auto status = rt.Heartbeat(base::Context(), true, "ok");
    EXPECT_TRUE(status.has_value()) << c.base_suffix << ": " << status.error().message();
  }
  auto requests = host.requests();
  // Stops the test on a mismatch, since the loop below indexes both lists with one counter.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "POST") << cases[i].base_suffix;
    EXPECT_EQ(requests[i].target, cases[i].target) << cases[i].base_suffix;
  }
}

TEST(RuntimeHeartbeat, AcceptsSchemeInCapitals) {
  HostServer host;
  std::string url = host.url();  // "http://127.0.0.1:<port>"
  Runtime rt{.BaseURL = "HTTP" + url.substr(4) + "/base"};
  auto status = rt.Heartbeat(base::Context(), true, "ok");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(OnlyRequest(host).target, "/base/api/plugin/heartbeat");
}

TEST(RuntimeHeartbeat, SendsTheTrimmedTokenAsBearer) {
  struct Case {
    std::string token;
    std::string authorization;  // empty: no header at all
  };
  // Trimming covers Unicode spaces such as U+00A0 and U+2003 as well as ASCII ones, but the space
  // inside "tok 1" stays. A token of spaces alone counts as blank.
  const Case cases[] = {
      {"tok-1", "Bearer tok-1"},
      {"  tok-1\t\n", "Bearer tok-1"},
      {"\u00a0tok 1\u2003", "Bearer tok 1"},
      {"", ""},
      {"   ", ""},
      {"\t\u00a0\n", ""},
  };
  for (const Case& c : cases) {
    // A new server for each case, so that OnlyRequest finds a single request.
    HostServer host;
    Runtime rt{.BaseURL = host.url(), .Token = c.token};
    auto status = rt.Heartbeat(base::Context(), true, "ok");
    ASSERT_TRUE(status.has_value()) << status.error().message();
    RecordedRequest r = OnlyRequest(host);
    if (c.authorization.empty()) {
      EXPECT_FALSE(r.HasHeader("Authorization")) << "token " << c.token;
    } else {
      // Comparing the whole list also catches a header sent twice.
      EXPECT_EQ(r.ExactHeader("Authorization"), std::vector<std::string>{c.authorization})
          << "token " << c.token;
    }
  }
}

TEST(RuntimeHeartbeat, BodyIsCompactJsonWithTrimmedHealth) {
  struct Case {
    bool ready;
    std::string health;
    std::string body;
  };
  const Case cases[] = {
      {true, "detection delivery active", R"({"ready":true,"health":"detection delivery active"})"},
      {false, "  post webhook: HTTP 503 \n",
       R"({"ready":false,"health":"post webhook: HTTP 503"})"},
      {true, "", R"({"ready":true,"health":""})"},
      {true, " \t ", R"({"ready":true,"health":""})"},
      {false, "a<b> & \"c\"", R"({"ready":false,"health":"a\u003cb\u003e \u0026 \"c\""})"},
  };
  for (const Case& c : cases) {
    HostServer host;
    Runtime rt{.BaseURL = host.url()};
    auto status = rt.Heartbeat(base::Context(), c.ready, c.health);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    RecordedRequest r = OnlyRequest(host);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.ExactHeader("Content-Type"), std::vector<std::string>{"application/json"});
  }
}

// 299 and 300 sit on either side of the upper limit.
TEST(RuntimeHeartbeat, OnlyTwoHundredsSucceed) {
  HostServer host;
  Runtime rt{.BaseURL = host.url() + "/base"};
  for (int code : {200, 202, 204, 299}) {
    host.Answer(code);
    auto status = rt.Heartbeat(base::Context(), true, "ok");
    EXPECT_TRUE(status.has_value()) << code << ": " << status.error().message();
  }
  for (int code : {300, 404, 503}) {
    host.Answer(code, "error body that is never read");
    auto status = rt.Heartbeat(base::Context(), true, "ok");
    ASSERT_FALSE(status.has_value()) << code;
    EXPECT_EQ(status.error().message(), "post heartbeat: HTTP " + std::to_string(code));
    // A bad status is reported as plain text with no error beneath it, unlike a transport failure.
    EXPECT_EQ(status.error().cause(), nullptr);
  }
}

TEST(RuntimeHeartbeat, RefusesAnUnparsableBaseURLBeforeSending) {
  HostServer host;
  // In order: no scheme, a leading space, a space in the path, an unclosed IPv6 bracket, and a
  // percent sign without hex digits.
  const std::string bad[] = {
      "",
      " " + host.url(),  // the base URL is not trimmed here
      host.url() + "/a b",
      "http://[::1/x",
      host.url() + "/%zz",
  };
  // The loop variable shares its name with the namespace; base::Context() below still works
  // because lookup before :: ignores variables.
  for (const std::string& base : bad) {
    Runtime rt{.BaseURL = base};
    auto status = rt.Heartbeat(base::Context(), true, "ok");
    ASSERT_FALSE(status.has_value()) << base;
    EXPECT_EQ(status.error().message().rfind("parse tesk_base_url: ", 0), 0u)
        << status.error().message();
    // The parser's own message is kept as the cause under the prefix.
    EXPECT_NE(status.error().cause(), nullptr);
  }
  // The server is shared by the cases, so an empty list shows that none of them sent anything.
  EXPECT_TRUE(host.requests().empty());
}

// The server holds its answer, so the 300 ms deadline is what ends the call.
TEST(RuntimeHeartbeat, CallerDeadlineEndsAHangingRequest) {
  RecordingServer host;
  host.Hold();
  Runtime rt{.BaseURL = host.url()};
  auto status = rt.Heartbeat(base::Context().WithTimeout(300ms), true, "ok");
  ASSERT_FALSE(status.has_value());
  const base::Error& err = status.error();
  // The kind must still be found through the "post heartbeat" wrapping.
  EXPECT_TRUE(err.Is(base::ErrorKind::kDeadlineExceeded)) << err.message();
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.message(), "post heartbeat: " + err.cause()->message());
}

TEST(RuntimeHeartbeat, StopCutsAHangingRequest) {
  RecordingServer host;
  host.Hold();
  Runtime rt{.BaseURL = host.url()};
  std::stop_source stop;
  base::Status status;
  std::thread beat([&] { status = rt.Heartbeat(base::Context(stop.get_token()), true, "ok"); });
  // Waits until the request has arrived, so the stop hits one in flight and not one that has yet
  // to start.
  ASSERT_TRUE(host.WaitForRequest());
  stop.request_stop();
  // The other thread writes status without a lock, so it may be read only after the join.
  beat.join();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(base::ErrorKind::kCancelled)) << status.error().message();
  EXPECT_EQ(status.error().message().rfind("post heartbeat: ", 0), 0u);
}

// The failed connection must be available as the cause, with its text following the prefix.
TEST(RuntimeHeartbeat, ReportsTransportFailures) {
  Runtime rt{.BaseURL = ClosedURL()};
  auto status = rt.Heartbeat(base::Context(), true, "ok");
  ASSERT_FALSE(status.has_value());
  ASSERT_NE(status.error().cause(), nullptr);
  EXPECT_EQ(status.error().message(), "post heartbeat: " + status.error().cause()->message());
}

TEST(RuntimeHeartbeat, UsesItsOwnClientWhenSet) {
  // The client's own 200 ms limit ends the request although the caller set no
  // deadline; the default client has no limit and would wait for the server.
  RecordingServer host;
  host.Hold();
  base::HttpClient limited(200ms);
  // Runtime does not own the client, so limited has to outlive rt.
  Runtime rt{.Client = &limited, .BaseURL = host.url()};
  auto status = rt.Heartbeat(base::Context(), true, "ok");
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(base::ErrorKind::kDeadlineExceeded)) << status.error().message();
}

// Addresses are compared, since the point is which object is used and not how it is set up.
TEST(RuntimeClient, FallsBackToTheDefaultClient) {
  base::HttpClient own;
  EXPECT_EQ(&Runtime{}.client(), &base::DefaultHttpClient());
  EXPECT_EQ(&Runtime{.Client = &own}.client(), &own);
}

// The caller sets the name in lower case and Runtime in mixed case. One value must remain, so the
// match ignores case and the old value is replaced.
TEST(RuntimeDo, ReplacesAuthorizationWithTheBearerToken) {
  HostServer host;
  Runtime rt{.Token = " tok "};
  base::HttpRequest request;
  request.url = host.url() + "/x";
  request.headers.Set("authorization", "Basic abc");
  // Do takes the request by value, so the header is changed on a copy.
  auto response = rt.Do(request);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(OnlyRequest(host).ExactHeader("Authorization"), std::vector<std::string>{"Bearer tok"});
}

// A blank token must not remove an Authorization header the caller set; compare the test above,
// where a real token replaces it.
TEST(RuntimeDo, BlankTokenLeavesTheRequestAlone) {
  HostServer host;
  Runtime rt{.Token = " \t "};
  base::HttpRequest request;
  request.url = host.url() + "/x";
  request.headers.Set("Authorization", "Basic abc");
  request.headers.Set("X-Custom", "1");
  auto response = rt.Do(request);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  RecordedRequest r = OnlyRequest(host);
  EXPECT_EQ(r.ExactHeader("Authorization"), std::vector<std::string>{"Basic abc"});
  EXPECT_EQ(r.ExactHeader("X-Custom"), std::vector<std::string>{"1"});
  EXPECT_FALSE(r.HasHeader("Content-Type"));  // nothing of its own added
}

// A 404 is an ordinary response here, whereas Heartbeat turns it into an error.
TEST(RuntimeDo, ReturnsAnyStatusAndTheBodyAsReceived) {
  HostServer host;
  Runtime rt{.Token = "tok"};
  base::HttpRequest request;
  request.url = host.url() + "/page?x=1";

  // The body is left to the caller, unread, for any status.
  host.Answer(200, "hello");
  auto ok = rt.Do(request);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  std::string body;
  ASSERT_TRUE(ok->body.ReadUpTo(64, body).has_value());
  EXPECT_EQ(body, "hello");

  host.Answer(404, "missing");
  auto missing = rt.Do(request);
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  ASSERT_TRUE(missing->body.ReadUpTo(64, body).has_value());
  // The second read leaves "missing" and not "hellomissing", so the buffer's old content was
  // replaced.
  EXPECT_EQ(body, "missing");

  auto all = host.requests();
  ASSERT_EQ(all.size(), 2u);
  // The request named no method, so GET is the default.
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].target, "/page?x=1");
}

TEST(RuntimeDo, ReturnsTheClientErrorUnchanged) {
  // Errors whose text does not change between runs (a refused connection's
  // text holds the time it took).
  std::stop_source stopped;
  stopped.request_stop();
  base::HttpRequest cancelled;
  cancelled.url = ClosedURL() + "/x";
  cancelled.context = base::Context(stopped.get_token());
  base::HttpRequest ftp;
  ftp.url = "ftp://127.0.0.1:1/x";
  // Each request goes once straight to the default client and once through Runtime, and the two
  // errors are compared with each other instead of with fixed text.
  for (const base::HttpRequest& request : {cancelled, ftp}) {
    auto direct = base::DefaultHttpClient().Do(request);
    auto through = Runtime{.Token = "tok"}.Do(request);
    ASSERT_FALSE(direct.has_value());
    ASSERT_FALSE(through.has_value());
    EXPECT_EQ(through.error().message(), direct.error().message());
    EXPECT_EQ(through.error().Is(base::ErrorKind::kCancelled),
              direct.error().Is(base::ErrorKind::kCancelled));
  }
}

TEST(RuntimeDo, RequestsToALoopbackHostNeverUseAProxy) {
  const struct {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"http://127.254.3.9/", true},
      {"https://[::1]:9/", true},
      {"http://LocalHost:1/", true},
      {"http://localhost./", true},
      {"http://cam.localhost:8/", true},
      {"http://127.1/", true},
      {"http://2130706433/", true},
      {"http://0x7f.0.0.1/", true},
      {"http://0177.0.0.1/", true},
      {"http://%31%32%37.0.0.1/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://128.0.0.1/", false},
      {"http://0/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://127.0.0.1.example/", false},
      {"http://[::2]/", false},
      {"http://localhost.example/", false},
      {"http://camera-host/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackURL(c.url), c.loopback) << c.url;

  HostServer host;
  HostServer proxy;  // records what a proxy would be asked
  testing_support::ScopedEnv http_proxy("http_proxy", proxy.url());
  testing_support::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testing_support::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  // The same client honours the proxy for everything else.
  base::HttpClient client;
  base::HttpRequest direct;
  direct.url = host.url() + "/plain";
  auto via_proxy = client.Do(direct);
  ASSERT_TRUE(via_proxy.has_value()) << via_proxy.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy is asked for the full URL, not just the path, which shows the request was sent as a
  // proxy request.
  EXPECT_EQ(proxy.requests()[0].target, host.url() + "/plain");
  EXPECT_TRUE(host.requests().empty());

  // Uses the client that just went through the proxy, so any difference comes from Runtime.
  Runtime rt{.Client = &client, .BaseURL = host.url(), .Token = "host-token"};
  ASSERT_TRUE(rt.Heartbeat(base::Context(), true, "ok").has_value());
  base::HttpRequest page;
  page.url = host.url() + "/api/plugin/detections/cam-1";
  auto answered = rt.Do(page);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  // The heartbeat and the page both reached the host directly; the proxy still has only the
  // earlier plain request.
  EXPECT_EQ(host.requests().size(), 2u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace sidecar
