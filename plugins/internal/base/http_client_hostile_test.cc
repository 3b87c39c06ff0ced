// The HTTP client against peers that misbehave on the wire: heads that never
// end, answers dribbled a byte at a time, connections cut mid-body, and TLS
// certificates the trust store does not vouch for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "plugins/internal/base/http_client.h"
#include "testing/gtest_support.h"
#include "testing/http_fetch.h"
#include "testing/loopback_server.h"
#include "testing/raw_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"

namespace base {
namespace {

using std::chrono::seconds;
using testing_support::RawServer;

constexpr std::size_t kMiB = 1024 * 1024;

using testing_support::Fetch;

HttpRequest Get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Writes `unit` until the client goes away or the server stops.
void SendForever(RawServer::Connection& c, const std::string& unit) {
  while (c.Send(unit)) {
  }
}

TEST(HttpClientHostilePeer, HugeResponseHeadsEndInAnErrorWithBoundedReading) {
  // Each head goes on far beyond any sane size; the client must give up on
  // its own, long before the generous overall limit.
  const struct {
    const char* name;
    RawServer::Handler handler;
  } cases[] = {
      {"one endless header line",
       [](RawServer::Connection& c) {
         if (c.Send("HTTP/1.1 200 OK\r\nX-Pad: ")) SendForever(c, std::string(16 * 1024, 'a'));
       }},
      {"endless header lines",
       [](RawServer::Connection& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\n")) return;
         SendForever(c, "X-Pad: " + std::string(1000, 'b') + "\r\n");
       }},
      {"endless interim responses",
       [](RawServer::Connection& c) {
         SendForever(c, "HTTP/1.1 102 Processing\r\nX-Pad: " + std::string(1000, 'c') + "\r\n\r\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    HttpClient client(seconds(60));
    auto r = Fetch(client, Get(server.url() + "/page"));
    ASSERT_FALSE(r.has_value()) << "status " << r->status;
    EXPECT_EQ(r.error().message(), "response headers too large");
    // Socket buffers hold a few MiB; an unbounded reader would take far more.
    EXPECT_LT(server.bytes_sent(), 32 * kMiB);
  }
}

TEST(HttpClientHostilePeer, LargeHeadWithinTheLimitIsRead) {
  // 200 header lines of about 1 KiB each: large, but within the 256 KiB.
  RawServer server([](RawServer::Connection& c) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (int i = 0; i < 200; ++i) {
      head += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
    }
    c.Send(head + "\r\nok");
  });
  HttpClient client(std::chrono::seconds(60));
  auto r = Fetch(client, Get(server.url() + "/page"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->headers.Get("X-Pad-199"), std::string(1000, 'p'));
}

TEST(HttpClientHostilePeer, DribbledAnswerEndsAtTheOverallLimit) {
  const struct {
    const char* name;
    RawServer::Handler handler;
  } cases[] = {
      {"head dribbled",
       [](RawServer::Connection& c) {
         for (char b : std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) {
           if (!c.Send(std::string(1, b)) || !c.Pause(seconds(1))) return;
         }
       }},
      {"body dribbled",
       [](RawServer::Connection& c) {
         if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")) return;
         while (c.Send("x") && c.Pause(seconds(1))) {
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    HttpClient client(seconds(2));
    auto r = Fetch(client, Get(server.url() + "/page"));
    ASSERT_FALSE(r.has_value()) << "status " << r->status;
    EXPECT_EQ(r.error().message(), "client timeout exceeded (2s)");
    EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded));
  }
}

TEST(HttpClientHostilePeer, BodyCutShortOfItsFramingIsAnError) {
  const struct {
    const char* name;
    const char* answer;  // sent whole, then the connection closes
  } cases[] = {
      {"fewer bytes than Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[1,2,3]"},
      {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n[1,2,3]"},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n[1,2,3]\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](RawServer::Connection& conn) { conn.Send(c.answer); });
    HttpClient client(seconds(60));
    auto r = Fetch(client, Get(server.url() + "/page"));
    ASSERT_FALSE(r.has_value()) << "accepted " << r->body.size() << " bytes: " << r->body;
    EXPECT_TRUE(Contains(r.error().message(), "transfer closed")) << r.error().message();
  }

  // Without a length or chunks the close is the end of the body, as HTTP/1.0
  // framing has it: the bytes are given as they came, and only their content
  // can tell that they are incomplete.
  RawServer server([](RawServer::Connection& c) { c.Send("HTTP/1.1 200 OK\r\n\r\n[1,2,3"); });
  HttpClient client(seconds(60));
  auto r = Fetch(client, Get(server.url() + "/page"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "[1,2,3");
  EXPECT_FALSE(r->truncated);
}

TEST(HttpClientTls, CertificateMustChainToTheTrustStoreAndNameTheHost) {
  testing_support::TempDir dir;
  const std::string ip_dir = dir.path() + "/ip";
  const std::string name_dir = dir.path() + "/name";
  ASSERT_EQ(mkdir(ip_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(name_dir.c_str(), 0700), 0);
  const auto for_ip = testing_support::MakeTlsTestCa(ip_dir);
  const auto for_name = testing_support::MakeTlsTestCa(name_dir, "DNS:other.test");
  ASSERT_OK(for_ip);
  ASSERT_OK(for_name);

  const struct {
    const char* name;
    const testing_support::TlsTestCa& ca;
    bool trusted;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"trusted CA, certificate for 127.0.0.1", *for_ip, true, nullptr},
      {"unknown CA", *for_ip, false, "SSL certificate problem"},
      {"trusted CA, certificate for another name", *for_name, true, "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LoopbackServer server(c.ca.server);
    server.server().Get("/tls", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    ASSERT_OK(server.Start());
    testing_support::ScopedEnv file("SSL_CERT_FILE",
                                    c.trusted ? std::optional(c.ca.ca_file) : std::nullopt);
    testing_support::ScopedEnv dir_env("SSL_CERT_DIR", std::nullopt);
    HttpClient client(seconds(30));  // reads the trust settings when made
    auto r = Fetch(client, Get(server.url() + "/tls"));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "secure");
    } else {
      ASSERT_FALSE(r.has_value()) << r->body;
      EXPECT_TRUE(Contains(r.error().message(), c.error)) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace base
