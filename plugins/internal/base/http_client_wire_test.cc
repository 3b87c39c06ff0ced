// The HTTP client against peers that break HTTP's framing: answers written
// out of turn, lengths that contradict each other, odd status lines, early
// answers to a request still being sent, TLS connections cut without notice.
// Whatever a peer does, an answer counts only when its bytes answered that
// request, nothing waits past the time limit, and the next request to the
// same origin gets its own answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>

#include "plugins/internal/base/http_client.h"
#include "testing/file_text.h"
#include "testing/gtest_support.h"
#include "testing/http_fetch.h"
#include "testing/raw_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"
#include "testing/wait_until.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::Fetch;
using testing_support::RawServer;

// Body sizes and the oversized header block are built from this, as std::size_t so that they
// compare with string sizes without a sign change: 8 * kMiB is 8388608 bytes.
constexpr std::size_t kMiB = 1024 * 1024;
// The four bytes of the body match its Content-Length and the text ExpectNextRequestAnswered
// compares with, so the three change together. No misframed or cut answer below carries the body
// "next", so bytes left over from an earlier answer cannot pass for this one.
constexpr const char* kNextAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";

// Sets the method and URL alone and leaves the other fields at their defaults. A test that
// delivers something fills in the body afterwards.
HttpRequest Request(const std::string& method, const std::string& url) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  return request;
}

// Answers every request after the first with kNextAnswer, on any connection.
void AnswerTheRest(RawServer::Connection& c) {
  // The handler has already answered its first request when it calls this. Waiting comes before
  // sending, so nothing goes out that was not asked for; sending first would itself be an answer
  // out of turn. The loop ends when no further request comes or a write fails.
  while (c.NextRequest() && c.Send(kNextAnswer)) {
  }
}

// The next request to the same origin gets its own answer.
void ExpectNextRequestAnswered(const HttpClient& client, const RawServer& server) {
  // The path plays no part in the answer; it is the origin, the same as in the request before,
  // that lets the client pick a kept connection and so meet whatever the first exchange left
  // there.
  auto next = Fetch(client, Request("GET", server.url() + "/next"));
  // A failed ASSERT returns from this helper alone. The calling test goes on to its later checks,
  // and a loop goes on to its next request.
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "next");
}

// Connection 0 plays the misbehaving receiver and later connections refuse properly. The test
// makes sure the stray 204 is written before it sends again, then checks two requests, since an
// answer taken by the wrong request would shift those after it as well.
TEST(HttpClientWire, StrayAnswerOnAnIdleConnectionNeverAnswersTheNextRequest) {
  // A receiver accepts a delivery with 204, then writes a second 204 nobody
  // asked for. The next delivery is refused with 503: it must read as
  // refused, whether the stray bytes came at once or later, in clear or
  // inside TLS.
  testing_support::TempDir dir;
  // Made once for all cases, as only the TLS one uses it. The server options hold a pointer into
  // this result, so it has to outlive each server in the loop.
  auto ca = testing_support::MakeTlsTestCa(dir.path());
  ASSERT_OK(ca);
  // Points OpenSSL's default trust lookup at the test's own CA, while the next guard gives no
  // value for the certificate directory. Both guards stand before the client, so the settings are
  // in place when it is built and are undone after it is gone.
  testing_support::ScopedEnv file("SSL_CERT_FILE", ca->ca_file);
  testing_support::ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  // With no delay the second 204 can arrive together with the first; after 50 ms or a second it
  // can land on a connection that already lies idle. The TLS row matters by itself because
  // readable bytes on a TLS socket need not be an answer: a session ticket may arrive there too.
  const struct {
    milliseconds delay;
    bool tls;
  } cases[] = {{milliseconds(0), false},
               {milliseconds(50), false},
               {milliseconds(1000), false},
               {milliseconds(50), true}};
  for (const auto& [delay, tls] : cases) {
    SCOPED_TRACE(testing::Message() << delay.count() << " ms" << (tls ? ", TLS" : ""));
    // The handler writes this while the test thread waits for it, hence the atomic. It is declared
    // before the server because the handler holds a reference to it and the server is destroyed
    // first. The other flags in these tests follow the same order.
    std::atomic<bool> stray_sent{false};
    RawServer::Options options;
    if (tls) options.tls = &ca->server;
    RawServer server(
        [&](RawServer::Connection& c) {
          if (c.number() == 0) {
            // A failed write or pause leaves the flag false, so the wait further down fails the
            // test instead of letting it pass without the stray answer ever having been written.
            if (!c.Send("HTTP/1.1 204 No Content\r\n\r\n") || !c.Pause(delay)) return;
            if (!c.Send("HTTP/1.1 204 No Content\r\n\r\n")) return;
            stray_sent = true;
          }
          // On a later connection the handler starts with a request already in hand, so the
          // refusal goes first and the wait for another request follows.
          do {
            if (!c.Send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")) return;
          } while (c.NextRequest());
        },
        options);
    HttpClient client(seconds(60));
    HttpRequest first = Request("POST", server.url() + "/hook");
    first.body = "{\"n\":1}";
    // Do hands back an answer whose body is still open, unlike the Fetch calls below, which give
    // the body as text. The 204 has none to read, so the test checks the status and closes it.
    auto accepted = client.Do(first);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
    EXPECT_EQ(accepted->status, 204);
    accepted->body.Close();
    // Without this wait the next request could leave before the stray bytes exist, above all in
    // the 1000 ms case, and the test would pass without meeting them.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return stray_sent.load(); }));

    // If the stray 204 were taken as an answer, the POST would read as accepted, and the GET could
    // then get the refusal meant for the POST. Checking 503 on both shows that no answer has moved
    // along by one.
    for (const char* method : {"POST", "GET"}) {
      auto refused = Fetch(client, Request(method, server.url() + "/hook"));
      ASSERT_TRUE(refused.has_value()) << refused.error().message();
      EXPECT_EQ(refused->status, 503) << method;
    }
  }
}

// The first request has to fail on its status line, before the 204 behind it can matter. The
// second then has to be refused with 503, which shows that the connection was not kept with the
// 204 waiting on it.
TEST(HttpClientWire, AStatusLineOfHttp2OnAnHttp1ConnectionIsRefused) {
  // A receiver on HTTP/1.1, in clear or over TLS that agreed on no HTTP/2,
  // refuses a delivery with "HTTP/2 503", then writes a 204 nobody asked
  // for. Taken at its word, the connection would count as HTTP/2, whose
  // peers may write at any time, and the 204 would answer the next
  // delivery, which the receiver refuses too.
  testing_support::TempDir dir;
  auto ca = testing_support::MakeTlsTestCa(dir.path());
  ASSERT_OK(ca);
  testing_support::ScopedEnv file("SSL_CERT_FILE", ca->ca_file);
  testing_support::ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  constexpr const char* kRefusal = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
  // Both transports run the same script. In clear there is no negotiation at all, while over TLS
  // the version could have been agreed in the handshake and was not.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "clear");
    std::atomic<bool> stray_written{false};
    RawServer::Options options;
    if (tls) options.tls = &ca->server;
    RawServer server(
        [&](RawServer::Connection& c) {
          if (c.number() == 0) {
            // The client may drop the connection as soon as it has read the bad status line, so a
            // write or pause that fails here is an expected course. The flag is set on that path
            // too, or the wait below would run out although the server has nothing more to send.
            if (!c.Send("HTTP/2 503\r\nContent-Length: 0\r\n\r\n") || !c.Pause(milliseconds(50))) {
              stray_written = true;
              return;
            }
            // The result is ignored for the same reason: the client may be gone already. What the
            // test needs to know is that this step is over, not that the bytes were taken.
            c.Send("HTTP/1.1 204 No Content\r\n\r\n");
            stray_written = true;
            // The loop below starts by sending, so connection 0 first has to wait for a request.
            // Otherwise its 503 would be one more answer nobody asked for.
            if (!c.NextRequest()) return;
          }
          do {
            if (!c.Send(kRefusal)) return;
          } while (c.NextRequest());
        },
        options);
    HttpClient client(seconds(60));
    auto first = Fetch(client, Request("POST", server.url() + "/hook"));
    // Reports without returning, so the second request is still tried and the output shows both
    // what the bad line was read as and what followed from it.
    if (first.has_value()) {
      ADD_FAILURE() << "read as status " << first->status;
    } else {
      // The whole message is compared, so a failure for some other reason, such as a closed
      // connection or the time limit, does not count.
      EXPECT_EQ(first.error().message(),
                "status line of another HTTP version than the connection's");
    }
    // The second delivery may go out only once the 204 has been written or can no longer be; sent
    // earlier, it would not put the client to the test.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return stray_written.load(); }));
    auto next = Fetch(client, Request("POST", server.url() + "/hook"));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->status, 503);
  }
}

// Connection 0 misbehaves once and then falls silent; each later connection would gladly serve
// several requests. The number of connections therefore shows the client's own choice and not the
// server's.
TEST(HttpClientWire, AnOriginCaughtAnsweringOutOfTurnGetsAConnectionPerRequest) {
  // The receiver writes a second 204 after its first answer. Its later
  // answers are proper, but a second answer could as well arrive after the
  // next request went out, where nothing tells it from that request's own:
  // from now on every request to it goes on a connection of its own.
  std::atomic<bool> stray_sent{false};
  RawServer server([&](RawServer::Connection& c) {
    if (c.number() == 0) {
      if (!c.Send("HTTP/1.1 204 No Content\r\n\r\n") || !c.Pause(milliseconds(50))) return;
      // The flag takes the result of the write, so a stray answer that could not be written fails
      // the wait below rather than counting as sent.
      stray_sent = c.Send("HTTP/1.1 204 No Content\r\n\r\n");
      // Keeps the connection open for longer than the client's 60 seconds. If the handler returned
      // here, the connection would close, and a client that merely noticed the close would look
      // the same as one that noticed the stray bytes.
      c.Pause(seconds(120));
      return;
    }
    c.Send(kNextAnswer);
    // Offers to keep the connection going, which makes the count below mean something: a client
    // that reused it would find its requests answered.
    AnswerTheRest(c);
  });
  HttpClient client(seconds(60));
  auto first = Fetch(client, Request("POST", server.url() + "/hook"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return stray_sent.load(); }));
  constexpr int kLater = 4;
  for (int i = 0; i < kLater; ++i) ExpectNextRequestAnswered(client, server);
  // The first request used connection 0 and the four later ones take one each, five in all. A
  // client that only dropped the bad connection and then reused its replacement would stop at two.
  EXPECT_EQ(server.connections(), 1u + kLater);
}

// What has to hold is that the origin is recognised by where it leads and not by the text of its
// URL. Each row spells the same loopback receiver in a different way, and the last one also puts a
// second server in front of it.
TEST(HttpClientWire, AnOriginIsCaughtUnderEverySpellingOfItsUrl) {
  // As above, with the receiver's URL spelt as libcurl reads it but not as
  // it writes it back, or reached through a redirect (whose Location is
  // spelt so too): it is caught all the same, and so is the origin that
  // redirects to it.
  const struct {
    const char* name;
    const char* before_port;
    bool redirect;
  } cases[] = {
      {"scheme in capitals", "HTTP://127.0.0.1:", false},
      {"an IPv4 address in short form", "http://127.1:", false},
      {"a port with a leading zero", "http://127.0.0.1:0", false},
      {"a webhook that redirects", "HTTP://127.1:0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stray_sent{false};
    // Behaves like the receiver of the test before: one stray 204 on connection 0, then proper
    // answers on connections that would stay open for more.
    RawServer receiver([&](RawServer::Connection& conn) {
      if (conn.number() == 0) {
        if (!conn.Send("HTTP/1.1 204 No Content\r\n\r\n") || !conn.Pause(milliseconds(50))) return;
        stray_sent = conn.Send("HTTP/1.1 204 No Content\r\n\r\n");
        conn.Pause(seconds(120));
        return;
      }
      conn.Send(kNextAnswer);
      AnswerTheRest(conn);
    });
    // Needs the receiver's port, so the receiver is made first. The redirector's handler refers to
    // this string, so it also has to stand before the redirector and outlive it.
    const std::string target = c.before_port + std::to_string(receiver.port()) + "/hook";
    RawServer redirector([&](RawServer::Connection& conn) {
      // The redirector answers once per request and keeps its connections open, so nothing in its
      // own conduct gives the client a reason to stop reusing them. A 307 keeps the method, so a
      // POST arrives at the receiver as a POST.
      do {
        if (!conn.Send("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target +
                       "\r\nContent-Length: 0\r\n\r\n")) {
          return;
        }
      } while (conn.NextRequest());
    });
    // The redirector runs in every row but is contacted only in the last one, where the odd
    // spelling reaches the client through the Location header instead of the request's URL.
    const std::string url = c.redirect ? redirector.url() + "/hook" : target;
    HttpClient client(seconds(60));
    auto first = Fetch(client, Request("POST", url));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->status, 204);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return stray_sent.load(); }));
    constexpr int kLater = 4;
    for (int i = 0; i < kLater; ++i) {
      // Asks for the same spelling again instead of using ExpectNextRequestAnswered, which would
      // go by the server's own url() and so skip the spelling under test.
      auto next = Fetch(client, Request("GET", url));
      ASSERT_TRUE(next.has_value()) << next.error().message();
      EXPECT_EQ(next->body, "next");
    }
    // One connection for the first request and one for each of the four later ones. A spelling
    // that escaped recognition would let later requests share a connection and give fewer than
    // five.
    EXPECT_EQ(receiver.connections(), 1u + kLater);
    if (c.redirect) {
      // The redirector gets five as well, although it never spoke out of turn: a request that
      // starts there ends at the receiver, so the origin asked for is treated like the one that
      // was caught.
      EXPECT_EQ(redirector.connections(), 1u + kLater);
    }
  }
}

// The reverse of the redirect case above: here the redirecting server misbehaves and the target is
// orderly. The stray bytes sit on a connection whose answer the caller never sees, since Fetch
// returns the final answer.
TEST(HttpClientWire, ARedirectThatAnswersOutOfTurnIsCaught) {
  // The webhook's URL redirects; its first 307 is followed by a 204 nobody
  // asked for, on the connection that libcurl keeps for the next redirect.
  std::atomic<bool> stray_sent{false};
  RawServer receiver([](RawServer::Connection& conn) {
    conn.Send(kNextAnswer);
    AnswerTheRest(conn);
  });
  // Built from the receiver's address, so the receiver has to exist first. Both answers of the
  // redirector's handler use this one text, and the handler refers to it for as long as the server
  // runs.
  const std::string redirect = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + receiver.url() +
                               "/hook\r\nContent-Length: 0\r\n\r\n";
  RawServer redirector([&](RawServer::Connection& conn) {
    if (conn.number() == 0) {
      if (!conn.Send(redirect) || !conn.Pause(milliseconds(50))) return;
      // A client that reused this connection could take the 204 as the answer to its next request
      // and never follow the redirect, so the body "next" would be missing below.
      stray_sent = conn.Send("HTTP/1.1 204 No Content\r\n\r\n");
      conn.Pause(seconds(120));
      return;
    }
    do {
      if (!conn.Send(redirect)) return;
    } while (conn.NextRequest());
  });
  HttpClient client(seconds(60));
  auto first = Fetch(client, Request("POST", redirector.url() + "/hook"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return stray_sent.load(); }));
  constexpr int kLater = 4;
  for (int i = 0; i < kLater; ++i) {
    auto next = Fetch(client, Request("GET", redirector.url() + "/hook"));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->body, "next");
  }
  // Only the redirector is counted, as the receiver did nothing to lose its reuse. Five
  // connections for five requests show that the stray answer was charged to the origin that wrote
  // it.
  EXPECT_EQ(redirector.connections(), 1u + kLater);
}

// The counterpart of the tests before: it guards against a client that takes any event on an idle
// connection for misconduct and stops reusing connections to an ordinary server.
TEST(HttpClientWire, APeerThatClosesIdleConnectionsKeepsItsReuse) {
  // Closing an idle connection, the way keep-alive time-outs do, is no
  // answer out of turn: after the one new connection, requests share it.
  testing_support::TempDir dir;
  auto ca = testing_support::MakeTlsTestCa(dir.path());
  ASSERT_OK(ca);
  testing_support::ScopedEnv file("SSL_CERT_FILE", ca->ca_file);
  testing_support::ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  // Three ways an idle connection can end. kFin has no branch in the handler because returning
  // from it already ends the connection; the other two do something first.
  enum class Close { kFin, kReset, kCloseNotify };
  const struct {
    const char* name;
    Close close;
    bool tls;
  } cases[] = {{"end of stream", Close::kFin, false},
               {"reset", Close::kReset, false},
               {"end of stream over TLS", Close::kFin, true},
               {"close_notify, then end of stream", Close::kCloseNotify, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> closed{false};
    RawServer::Options options;
    if (c.tls) options.tls = &ca->server;
    RawServer server(
        [&](RawServer::Connection& conn) {
          // Sent before the connections are told apart, because each starts with a request in
          // hand. Connection 0 then goes on to close, the later ones to serve.
          if (!conn.Send(kNextAnswer)) return;
          if (conn.number() != 0) {
            AnswerTheRest(conn);
            return;
          }
          // A close_notify is itself a TLS record, so the idle socket turns readable with bytes on
          // it. Those bytes announce the end and must not be taken for an answer.
          if (c.close == Close::kCloseNotify) conn.CloseNotify();
          if (c.close == Close::kReset) conn.Reset();
          closed = true;
        },
        options);
    HttpClient client(seconds(60));
    // Puts a complete answer on connection 0, so that the close which follows meets a connection
    // with no request under way.
    ExpectNextRequestAnswered(client, server);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return closed.load(); }));
    for (int i = 0; i < 3; ++i) ExpectNextRequestAnswered(client, server);
    // Connection 0 for the first request and one more for the three that follow. A client that
    // treated the close as an answer out of turn would open one for each and reach four.
    EXPECT_EQ(server.connections(), 2u);
  }
}

// Each row either reads whole or fails with its own message. Some examples: with lengths 2 and 5,
// "hello" could be read as "he" with "llo" left for the next request. A chunk of size 3 holding
// "ok" takes the CR as its third byte and finds LF where CR belongs. The 20-digit length exceeds
// 18446744073709551615, the largest 64-bit number.
TEST(HttpClientWire, MisframedAnswersAreReadAsTheirOwnAndLeaveTheNextRequestClean) {
  // The first request gets `answer`, then the connection stays open and
  // every later request is answered properly.
  const struct {
    const char* name;
    // A std::string and not a pointer, because two rows hold a NUL byte, at which a C string would
    // end, and the last row is built at run time. The literal with the control character \x17 is
    // split in two so that the "b" after it is not read as a further hexadecimal digit.
    std::string answer;
    int status;         // 0: the request fails
    const char* body;   // for a status: the body read whole
    const char* error;  // for a failure: part of its message
  } cases[] = {
      {"bytes after a complete answer in the same write",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray",
       200, "ok", nullptr},
      {"two different Content-Length headers",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello", 0, nullptr,
       "Content-Length"},
      {"Content-Length with chunked transfer coding",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       0, nullptr, "Content-Length with Transfer-Encoding"},
      {"chunked transfer coding, then Content-Length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       0, nullptr, "Content-Length with Transfer-Encoding"},
      {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok", 0, nullptr,
       "Content-Length"},
      {"20-digit Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nok", 0, nullptr,
       "Content-Length"},
      {"chunk size beyond 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "fffffffffffffffffffff\r\nok\r\n0\r\n\r\n",
       0, nullptr, "chunk"},
      {"a byte other than CR after a chunk's data",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nok\r\n0\r\n\r\n", 0, nullptr,
       "malformed chunked body"},
      {"bare LF after a chunk's size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nok\r\n0\r\n\r\n", 0, nullptr,
       "malformed chunked body"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nok\r\n0\r\nX-T: 1\r\n\r\n",
       200, "ok", nullptr},
      {"folded header line",
       "HTTP/1.1 200 OK\r\nX-Long: part one\r\n  part two\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok", nullptr},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok", nullptr},
      {"100 Continue before the answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
       nullptr},
      {"103 Early Hints before the answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200, "ok", nullptr},
      {"several interim answers in a row",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200, "ok", nullptr},
      {"HTTP/1.0 status line", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
       nullptr},
      {"status 299", "HTTP/1.1 299 Odd\r\nContent-Length: 2\r\n\r\nok", 299, "ok", nullptr},
      {"status line without a reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
       nullptr},
      {"four-digit status", "HTTP/1.1 1000 Odd\r\nContent-Length: 2\r\n\r\nok", 0, nullptr,
       "unsupported response code"},
      {"101 to a plain request",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       0, nullptr, "101"},
      // A header line that starts with "HTTP/" is never a status line: its
      // name is no token, so the answer is refused whatever status it holds.
      {"503 with a header line \"HTTP/2: 204\"",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nHTTP/2: 204\r\n\r\n", 0, nullptr,
       "malformed header line"},
      {"401 with a header line \"HTTP/x: 200 ok\"",
       "HTTP/1.1 401 Unauthorized\r\nHTTP/x: 200 ok\r\nContent-Length: 6\r\n\r\ndenied", 0, nullptr,
       "malformed header line"},
      {"100 Continue with a header line \"HTTP/1.1: 204\", then 503",
       "HTTP/1.1 100 Continue\r\nHTTP/1.1: 204\r\n\r\n"
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
       0, nullptr, "malformed header line"},
      {"302 to the next path with a header line \"HTTP/1.1: 204\" after its Location",
       "HTTP/1.1 302 Found\r\nLocation: /next\r\nHTTP/1.1: 204\r\nContent-Length: 0\r\n\r\n", 0,
       nullptr, "malformed header line"},
      {"header name with a space", "HTTP/1.1 200 OK\r\nBad Name: x\r\nContent-Length: 2\r\n\r\nok",
       0, nullptr, "malformed header line"},
      {"a NUL byte in a header line",
       "HTTP/1.1 200 OK\r\nX-A: " + std::string(1, '\0') + "1\r\nContent-Length: 2\r\n\r\nok", 0,
       nullptr, "nul byte in header"},
      {"control character in a header value",
       "HTTP/1.1 200 OK\r\nX-A: a\x17"
       "b\r\nContent-Length: 2\r\n\r\nok",
       0, nullptr, "malformed header line"},
      {"CR inside a header line", "HTTP/1.1 200 OK\r\nX-A: a\r\t\r\nContent-Length: 2\r\n\r\nok", 0,
       nullptr, "malformed header line"},
      {"CR inside a folded line",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n a\r\x0b\r\nContent-Length: 2\r\n\r\nok", 0, nullptr,
       "malformed header line"},
      {"two different Content-Length headers with other fields between",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Between: 1\r\nContent-Length: 5\r\n\r\nhello", 0,
       nullptr, "conflicting Content-Length headers"},
      {"the same Content-Length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", 200, "ok", nullptr},
      {"status line with a CR and a control character in its reason",
       "HTTP/1.1 200 OK\r\x07;Transfer-Encoding: gzip\r\n\r\nabc", 0, nullptr,
       "malformed status line"},
      {"status line whose version is no version", "HTTP/xyz 200 OK\r\nContent-Length: 2\r\n\r\nok",
       0, nullptr, "malformed status line"},
      {"status line with a tab before the code", "HTTP/1.1\t204 No Content\r\n\r\n", 0, nullptr,
       "malformed status line"},
      {"status line with a NUL before the code",
       std::string("HTTP/1.1 ") + '\0' + "204 No Content\r\n\r\n", 0, nullptr,
       "malformed status line"},
      {"302 to ftp:",
       "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n", 0, nullptr,
       "redirect to unsupported scheme \"ftp\""},
      {"301 to FILE:",
       "HTTP/1.1 301 Moved\r\nLocation: FILE:///etc/hostname\r\nContent-Length: 0\r\n\r\n", 0,
       nullptr, "redirect to unsupported scheme \"file\""},
      {"307 to gopher:",
       "HTTP/1.1 307 Temporary\r\nLocation: gopher://127.0.0.1/\r\nContent-Length: 0\r\n\r\n", 0,
       nullptr, "redirect to unsupported scheme \"gopher\""},
      {"308 to dict:",
       "HTTP/1.1 308 Permanent\r\nLocation: dict://127.0.0.1/d:x\r\nContent-Length: 0\r\n\r\n", 0,
       nullptr, "redirect to unsupported scheme \"dict\""},
      // Each framing below is read one way by libcurl and another by
      // HTTP/1.1, or by a reader that follows the head's length.
      {"chunked, then another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\n2\r\nok\r\n0\r\n\r\n", 0,
       nullptr, "Transfer-Encoding whose last coding is not chunked alone"},
      {"chunked twice in one list",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 0,
       nullptr, "Transfer-Encoding whose last coding is not chunked alone"},
      {"chunked, then an empty member",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked,\r\n\r\n2\r\nok\r\n0\r\n\r\n", 0, nullptr,
       "Transfer-Encoding whose last coding is not chunked alone"},
      {"two Transfer-Encoding lines, chunked first",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       0, nullptr, "repeated Transfer-Encoding header"},
      {"two Transfer-Encoding lines, chunked last",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       0, nullptr, "repeated Transfer-Encoding header"},
      {"Transfer-Encoding continued on a folded line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n identity\r\n\r\n2\r\nok\r\n0\r\n\r\n", 0,
       nullptr, "folded Content-Length or Transfer-Encoding header"},
      {"Content-Length continued on a folded line",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n 5\r\n\r\nhello", 0, nullptr,
       "folded Content-Length or Transfer-Encoding header"},
      {"a status line of HTTP/2", "HTTP/2 204\r\n\r\n", 0, nullptr,
       "status line of another HTTP version than the connection's"},
      {"a status line of HTTP/2 with a length", "HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nok", 0,
       nullptr, "status line of another HTTP version than the connection's"},
      {"100 Continue of HTTP/2 before the answer",
       "HTTP/2 100\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, nullptr,
       "status line of another HTTP version than the connection's"},
      {"100 Continue with a Content-Length",
       "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       0, nullptr, "Content-Length or Transfer-Encoding in an interim answer"},
      {"103 Early Hints with chunked transfer coding",
       "HTTP/1.1 103 Early Hints\r\nTransfer-Encoding: chunked\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       0, nullptr, "Content-Length or Transfer-Encoding in an interim answer"},
      {"204 with a Content-Length of 5",
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", 0, nullptr,
       "Content-Length or Transfer-Encoding in a 204 or 304 answer"},
      {"204 with chunked transfer coding",
       "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0, nullptr,
       "Content-Length or Transfer-Encoding in a 204 or 304 answer"},
      {"304 with a Content-Length of 5",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", 0, nullptr,
       "Content-Length or Transfer-Encoding in a 204 or 304 answer"},
      // Both readings agree on these.
      {"204 with a Content-Length of 0", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
       204, "", nullptr},
      {"another coding, then chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n", 200, "zz",
       nullptr},
      {"1 MiB header block",
       "HTTP/1.1 200 OK\r\n" +
           [] {
             std::string lines;
             // Adds whole lines until the text reaches 1 MiB. Each line is 1011 to 1014 bytes,
             // depending on the digits in its name, so it takes 1036 of them, 1049394 bytes in
             // all. No single line is large; it is the sum that has to be refused.
             for (int i = 0; lines.size() < kMiB; ++i) {
               lines += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
             }
             return lines;
           }() +
           "Content-Length: 2\r\n\r\nok",
       0, nullptr, "response headers too large"},
  };
  // A fresh server and client for each row, so that an origin caught misbehaving in one row does
  // not change how connections are used in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](RawServer::Connection& conn) {
      // Connection 0 sends the row's bytes exactly as they stand and the others start with the
      // proper answer. After that both serve alike, so the next request may come on the old
      // connection or a new one: the test asks for the right answer and leaves the choice of
      // connection to the client.
      if (conn.number() == 0 && !conn.Send(c.answer)) return;
      if (conn.number() != 0 && !conn.Send(kNextAnswer)) return;
      AnswerTheRest(conn);
    });
    HttpClient client(seconds(60));
    auto first = Fetch(client, Request("GET", server.url() + "/first"));
    // Every row reports what went wrong with it, and the next request is
    // tried whatever the first got.
    if (c.status != 0 && !first.has_value()) {
      ADD_FAILURE() << first.error().message();
    } else if (c.status != 0) {
      // The body is compared as well as the status, which shows that the answer stopped where its
      // framing says. In the first row it has to be "ok", without the second answer sent in the
      // same write.
      EXPECT_EQ(first->status, c.status);
      EXPECT_EQ(first->body, c.body);
    } else if (first.has_value()) {
      // Prints what was accepted, which tells how the client understood the framing it should have
      // turned down.
      ADD_FAILURE() << "read as status " << first->status << " body " << first->body;
    } else {
      // A row names only part of the message, such as "chunk" or "101", so the wording around it
      // may vary while the cause still has to be the right one.
      EXPECT_NE(first.error().message().find(c.error), std::string::npos)
          << first.error().message();
      // Refused by its bytes, never by waiting for the limit.
      EXPECT_FALSE(first.error().Is(ErrorKind::kDeadlineExceeded)) << first.error().message();
    }
    // Runs after refused rows too. Bytes of the first answer that stayed behind on a reused
    // connection would show up here as a wrong status or body.
    ExpectNextRequestAnswered(client, server);
  }
}

// Even a success status, such as 202 with nothing after its line, must not be reported as an
// accepted delivery until the head has ended. An interim answer does not count as that head.
TEST(HttpClientWire, AnAnswerThatEndsBeforeItsFinalHeadIsNoAnswer) {
  // The peer closes the connection right after these bytes.
  const struct {
    const char* name;
    const char* answer;
    const char* error;
  } cases[] = {
      {"status line alone", "HTTP/1.1 202 Accepted\r\n", "incomplete response head"},
      {"head cut before its blank line", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n",
       "incomplete response head"},
      {"100 Continue alone", "HTTP/1.1 100 Continue\r\n\r\n", "empty reply from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](RawServer::Connection& conn) {
      if (conn.number() == 0) {
        // Returning straight after the write closes the connection, so the client sees the end of
        // the stream at the point where the row's bytes stop.
        conn.Send(c.answer);
        return;
      }
      conn.Send(kNextAnswer);
      AnswerTheRest(conn);
    });
    HttpClient client(seconds(60));
    auto first = Fetch(client, Request("POST", server.url() + "/hook"));
    // This also catches a POST that is quietly sent a second time: on a new connection it would
    // get kNextAnswer and come back as a success.
    ASSERT_FALSE(first.has_value()) << "status " << first->status;
    // Compares the whole message. The row with only a 100 Continue has a complete head but still
    // counts as no reply at all, unlike the two heads that were cut.
    EXPECT_EQ(first.error().message(), c.error);
    ExpectNextRequestAnswered(client, server);
  }
}

// Filler for large bodies; the tests look at how much of it arrives, not at what it says.
std::string Delivery(std::size_t size) { return std::string(size, 'd'); }

// An early success must not end the upload. The server counts the bytes it reads after answering,
// and the single connection at the end shows that the exchange was completed and not broken off.
TEST(HttpClientWire, EarlyTwoHundredStillGetsTheWholeRequestBody) {
  // The receiver answers 202 as soon as the head is in, then reads the body.
  // Every byte reaches it, and the connection carries the next request.
  constexpr std::size_t kSize = 8 * kMiB;
  // Stays 0 until the body has been read, so it serves both as the sign that the handler has
  // finished and as the result to check.
  std::atomic<std::size_t> received{0};
  RawServer server(
      [&](RawServer::Connection& c) {
        if (c.number() == 0) {
          // The order is the point of the test: the answer goes out before any of the body is
          // read. If the client stopped sending on seeing it, ReadBody could not get the whole
          // body.
          if (!c.Send("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n") || !c.ReadBody()) {
            return;
          }
          received = c.body_received();
          // The delivery is finished, so connection 0 now waits for the next request and reads its
          // body, if it has one, before falling through to the common answer. This keeps the
          // stream in step when the client reuses the connection, as it is expected to.
          if (!c.NextRequest()) return;
          c.ReadBody();
        }
        c.Send(kNextAnswer);
        AnswerTheRest(c);
      },
      {.whole_request = false});
  HttpClient client(seconds(60));
  HttpRequest post = Request("POST", server.url() + "/hook");
  post.body = Delivery(kSize);
  auto r = client.Do(post);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 202);
  r->body.Close();
  // The client has its 202 before the server has finished counting, so the test waits for the
  // count before comparing it. A body cut short still ends the wait if it was read as complete,
  // and then fails the comparison with 8388608.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return received.load() != 0; }));
  EXPECT_EQ(received.load(), kSize);
  ExpectNextRequestAnswered(client, server);
  // Both requests went over connection 0. A client that gave up the connection because of the
  // early answer would show two.
  EXPECT_EQ(server.connections(), 1u);
}

// The opposite of the early 202: after a refusal the rest of the body serves no purpose, and a
// client that insisted on sending it would block against a peer that no longer reads.
TEST(HttpClientWire, RefusalWhileTheBodyIsStillGoingOutEndsTheRequestAtOnce) {
  // 401 arrives while an 8 MiB delivery is being sent; then the receiver
  // stops reading, or closes. The refusal is the outcome, at once.
  const struct {
    const char* name;
    bool close;
  } cases[] = {{"then stops reading", false}, {"then closes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(
        [&c](RawServer::Connection& conn) {
          // Connection 0 never serves a second request, as it either stops or closes. The next
          // request can be answered only on a new connection, which the last check of the loop
          // relies on.
          if (conn.number() != 0) {
            conn.Send(kNextAnswer);
            AnswerTheRest(conn);
            return;
          }
          if (!conn.Send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")) return;
          // Holds the connection open without reading for longer than the client's 60 seconds. A
          // client that waited for its body to drain would run into its time limit, whereas
          // closing, in the other row, makes its writes fail.
          if (!c.close) conn.Pause(seconds(120));
        },
        {.whole_request = false});
    HttpClient client(seconds(60));
    HttpRequest post = Request("POST", server.url() + "/hook");
    // At 8 MiB the body is meant to exceed what the socket buffers take in, so much of it is still
    // unsent when the 401 arrives.
    post.body = Delivery(8 * kMiB);
    auto r = client.Do(post);
    // Both outcomes are allowed, but not in both rows: an error is accepted only where the peer
    // closes. Where it merely stops reading, the 401 has to come through.
    if (r.has_value()) {
      EXPECT_EQ(r->status, 401);
      r->body.Close();
    } else {
      // The peer's close overtook its answer: a failure of the transport,
      // never a success and never the time limit.
      EXPECT_TRUE(c.close) << r.error().message();
      EXPECT_FALSE(r.error().Is(ErrorKind::kDeadlineExceeded)) << r.error().message();
    }
    ExpectNextRequestAnswered(client, server);
  }
}

TEST(HttpClientWire, ACertificateChainPastTheTlsLimitIsNamed) {
  // The server sends its certificate followed by its CA's, over and over:
  // a chain far past the 100 KiB OpenSSL takes in one handshake message.
  testing_support::TempDir dir;
  auto ca = testing_support::MakeTlsTestCa(dir.path());
  ASSERT_OK(ca);
  // The server's own certificate stays first in the file, as TLS expects of a chain, so the key
  // that goes with it remains the right one however many copies of the CA follow.
  std::string chain = testing_support::ReadFileText(ca->server.cert_file);
  const std::string ca_pem = testing_support::ReadFileText(ca->ca_file);
  while (chain.size() < 300 * 1024) chain += ca_pem;
  // Reuses the server's key with the longer file. The chain ends up at 300 KiB or more of PEM
  // text, whose base64 carries three bytes in four characters: about 225 KiB at most, still more
  // than twice the limit.
  const testing_support::ServerCertificate long_chain{dir.path() + "/chain.pem",
                                                      ca->server.key_file};
  ASSERT_TRUE(testing_support::WriteFileText(long_chain.cert_file, chain));
  // The server is given the path of the chain, so the file has to be written first, and the
  // certificate struct is passed by pointer and has to outlive the server. The handshake fails, so
  // the client never gets to see this answer.
  RawServer server([](RawServer::Connection& c) { c.Send(kNextAnswer); }, {.tls = &long_chain});
  testing_support::ScopedEnv file("SSL_CERT_FILE", ca->ca_file);
  testing_support::ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  HttpClient client(seconds(60));
  auto r = Fetch(client, Request("GET", server.url() + "/"));
  ASSERT_FALSE(r.has_value()) << r->status;
  // The whole message is compared, so that an operator is told about the length of the chain and
  // not just that the handshake failed. The test's CA is trusted here, which keeps a lack of trust
  // from being the cause.
  EXPECT_EQ(r.error().message(), "server certificate chain too long");
}

// Without close_notify, the end of a TLS stream does not prove that the peer had finished. Only
// the length in the head can tell: four of ten bytes is a failure, five of five is a whole answer.
TEST(HttpClientWire, TlsConnectionCutWithoutCloseNotify) {
  testing_support::TempDir dir;
  auto ca = testing_support::MakeTlsTestCa(dir.path());
  ASSERT_OK(ca);
  const struct {
    const char* name;
    const char* answer;  // then the connection ends without close_notify
    int status;          // 0: reading the body fails
    const char* body;
  } cases[] = {
      {"mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", 0, nullptr},
      {"after the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwhole", 200, "whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(
        [&c](RawServer::Connection& conn) {
          if (conn.number() == 0) {
            // The handler returns without calling CloseNotify, so the connection ends with nothing
            // inside TLS to announce it.
            conn.Send(c.answer);
            return;
          }
          conn.Send(kNextAnswer);
          AnswerTheRest(conn);
        },
        {.tls = &ca->server});
    testing_support::ScopedEnv file("SSL_CERT_FILE", ca->ca_file);
    testing_support::ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
    HttpClient client(seconds(60));
    auto first = Fetch(client, Request("GET", server.url() + "/first"));
    if (c.status == 0) {
      // The partial body is printed if it was accepted, since "half" passed off as a complete
      // answer is exactly what must not happen.
      ASSERT_FALSE(first.has_value()) << "accepted: " << first->body;
      // The end of the stream has to be noticed when it comes; waiting for the six missing bytes
      // until the limit would also fail, but for the wrong reason.
      EXPECT_FALSE(first.error().Is(ErrorKind::kDeadlineExceeded)) << first.error().message();
    } else {
      ASSERT_TRUE(first.has_value()) << first.error().message();
      EXPECT_EQ(first->status, c.status);
      EXPECT_EQ(first->body, c.body);
    }
    // The cut connection cannot carry anything more, so this request needs a new one, and in both
    // rows it has to be answered as usual.
    ExpectNextRequestAnswered(client, server);
  }
}

}  // namespace
}  // namespace base
