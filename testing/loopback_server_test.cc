// The loopback server counts what the benchmark reports: TCP connections
// accepted and TLS handshakes completed, one each for a client that keeps
// its connection for several requests.
#include "testing/loopback_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "plugins/internal/base/http_client.h"
#include "testing/gtest_support.h"
#include "testing/http_fetch.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"

namespace testing_support {
namespace {

TEST(LoopbackServer, CountsConnectionsAndHandshakesPerClient) {
  TempDir dir;
  const base::Result<TlsTestCa> ca = MakeTlsTestCa(dir.path());
  ASSERT_OK(ca);
  ScopedEnv trust("SSL_CERT_FILE", ca->ca_file);
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "HTTPS" : "HTTP");
    // Three requests per client stay far below max_requests, so that limit never closes a
    // connection midway. The short idle time matters when the server is destroyed at the end of
    // each pass, since its stop can wait that long.
    LoopbackServer server(https ? std::optional(ca->server) : std::nullopt,
                          {.max_requests = 100, .idle = std::chrono::seconds(1)});
    server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("x", "text/plain");
    });
    ASSERT_OK(server.Start());
    for (long clients = 1; clients <= 2; ++clients) {
      // The server outlives both clients, so its counts add up: 1 after the first client, 2 after
      // the second, although 6 requests were served by then. A client that opened a connection per
      // request would already show 3 in the first round.
      base::HttpClient client(std::chrono::seconds(30));
      for (int i = 0; i < 3; ++i) {
        base::HttpRequest request;
        request.url = server.url() + "/x";
        auto answer = Fetch(client, std::move(request));
        ASSERT_OK(answer);
        EXPECT_EQ(answer->body, "x");
      }
      EXPECT_EQ(server.connections(), clients);
      EXPECT_EQ(server.tls_handshakes(), https ? clients : 0);
    }
  }
}

}  // namespace
}  // namespace testing_support
