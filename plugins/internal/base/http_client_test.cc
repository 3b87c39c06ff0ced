#include "plugins/internal/base/http_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "testing/gtest_support.h"
#include "testing/http_fetch.h"
#include "testing/loopback_server.h"
#include "testing/raw_server.h"
#include "testing/scoped_env.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"
#include "testing/wait_until.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::LoopbackServer;

constexpr std::size_t kMiB = 1024 * 1024;

using testing_support::Fetch;
using testing_support::RawServer;

HttpRequest Get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

using testing_support::SilentListener;

// A loopback port with nothing listening on it.
int UnusedPort() { return SilentListener().port(); }

// ---------------------------------------------------------------------------
// HttpHeaders

TEST(HttpHeadersTest, SetReplacesWithoutRegardToCaseAndAddKeeps) {
  HttpHeaders h;
  h.Add("x-multi", "1");
  h.Set("authorization", "Bearer old");
  h.Add("X-MULTI", "2");
  h.Add("AUTHORIZATION", "Bearer older");
  h.Set("Authorization", "Bearer new");

  const std::vector<std::pair<std::string, std::string>> want = {
      {"X-Multi", "1"}, {"Authorization", "Bearer new"}, {"X-Multi", "2"}};
  EXPECT_EQ(h.entries(), want);
  EXPECT_EQ(h.Get("x-multi"), "1");
  EXPECT_TRUE(h.Has("AUTHORIZATION"));
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("content-type"), "");
}

// ---------------------------------------------------------------------------
// Requests and responses

struct Seen {
  std::string method, path, query, body;
  std::vector<std::pair<std::string, std::string>> headers;  // as on the wire
};

TEST(HttpClientTest, RequestArrivesAsSent) {
  std::mutex mu;
  Seen seen;
  LoopbackServer server;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    seen = Seen{req.method, req.path, req.target.substr(req.target.find('?') + 1), req.body, {}};
    for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
    res.set_content("ok", "text/plain");
  };
  server.server().Get("/.*", record);
  server.server().Post("/.*", record);
  server.server().Put("/.*", record);
  server.server().Patch("/.*", record);
  server.server().Delete("/.*", record);
  ASSERT_OK(server.Start());
  HttpClient client;

  const std::string big(2 * kMiB + 17,
                        'b');  // large enough for curl to want "Expect: 100-continue"
  const struct {
    const char* method;
    std::string body;
    const char* content_type;  // nullptr: not set by the caller
  } cases[] = {
      {"GET", "", nullptr},
      {"POST", R"({"ready":true})", "application/json"},
      {"POST", "raw bytes", nullptr},
      {"POST", "", nullptr},
      {"POST", big, "application/octet-stream"},
      {"PUT", "put body", "text/plain"},
      {"PATCH", "patch body", "text/plain"},
      {"DELETE", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.body.size()) + " body bytes");
    HttpRequest request = Get(server.url() + "/api/plugin/x%20y?camera=front&n=1");
    request.method = c.method;
    request.body = c.body;
    request.headers.Set("x-tesk-plugin", "first");
    request.headers.Set("X-TESK-PLUGIN", "pelorin");  // replaces
    request.headers.Add("x-tesk-multi", "a");
    request.headers.Add("X-Tesk-Multi", "b");
    request.headers.Set("authorization", "Bearer tok");
    if (c.content_type != nullptr) request.headers.Set("content-type", c.content_type);

    auto r = Fetch(client, request);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");

    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, "/api/plugin/x y");
    EXPECT_EQ(seen.query, "camera=front&n=1");
    EXPECT_EQ(seen.body, c.body);
    auto values = [&](const std::string& name) {
      std::vector<std::string> out;
      for (const auto& [k, v] : seen.headers) {
        if (k == name) out.push_back(v);  // exact, so the capitalisation counts
      }
      return out;
    };
    EXPECT_EQ(values("X-Tesk-Plugin"), std::vector<std::string>{"pelorin"});
    EXPECT_EQ(values("X-Tesk-Multi"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(values("Authorization"), std::vector<std::string>{"Bearer tok"});
    EXPECT_TRUE(values("Expect").empty());
    if (c.content_type != nullptr) {
      EXPECT_EQ(values("Content-Type"), std::vector<std::string>{c.content_type});
    } else {
      EXPECT_TRUE(values("Content-Type").empty());
    }
    if (std::string(c.method) != "GET" && std::string(c.method) != "DELETE") {
      EXPECT_EQ(values("Content-Length"), std::vector<std::string>{std::to_string(c.body.size())});
    }
  }
}

TEST(HttpClientTest, StatusAndHeadersPassThroughForAnyStatus) {
  LoopbackServer server;
  server.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("X-Answer", "yes");
    // A 204 has no body; the server would send one anyway and spoil the
    // kept-alive connection.
    if (res.status != 204) res.set_content("payload", "text/plain");
  });
  ASSERT_OK(server.Start());
  HttpClient client;

  const struct {
    int status;
    const char* body;
  } cases[] = {{200, "payload"}, {204, ""}, {299, "payload"}, {404, "payload"}, {503, "payload"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = Fetch(client, Get(server.url() + "/status/" + std::to_string(c.status)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(r->headers.Get("X-Answer"), "yes");
  }
}

TEST(HttpClientTest, BodyLimit) {
  constexpr std::size_t kSize = 100000;  // spans several reads
  std::string payload(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>('a' + i % 26);
  LoopbackServer server;
  server.server().Get("/body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  ASSERT_OK(server.Start());
  HttpClient client;

  const struct {
    std::size_t limit;
    std::size_t kept;
    bool truncated;
  } cases[] = {
      {kSize - 1, kSize - 1, true},
      {kSize, kSize, false},
      {kSize + 1, kSize, false},
      {1, 1, true},
      {0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto r = Fetch(client, Get(server.url() + "/body"), c.limit);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, payload.substr(0, c.kept));
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

TEST(HttpClientTest, EndlessBodyStopsAtLimit) {
  LoopbackServer server;
  server.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t, httplib::DataSink& sink) {
                                       static const std::string kChunk(16 * 1024, 'z');
                                       return sink.write(kChunk.data(), kChunk.size());
                                     });
  });
  server.server().Get("/after", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fine", "text/plain");
  });
  ASSERT_OK(server.Start());
  HttpClient client;

  std::stop_source stop;
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, 3 * kMiB + 5}) {
    SCOPED_TRACE(limit);
    HttpRequest request = Get(server.url() + "/endless");
    request.context =
        Context(stop.get_token()).WithTimeout(seconds(60));  // a failure ends, not hangs
    auto r = Fetch(client, request, limit);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body.size(), limit);
    EXPECT_TRUE(r->truncated);
    // The room held never grew past the limit (beyond the string's own
    // inline room).
    EXPECT_LE(r->body.capacity(), std::max<std::size_t>(limit, 15));
  }
  // The stopped transfers leave the client usable.
  auto r = Fetch(client, Get(server.url() + "/after"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "fine");
}

TEST(HttpClientTest, AnswerComesWithItsHeadWhateverTheBodyDoes) {
  // Each answer's head arrives at once; its body then stalls, never ends or
  // is cut off. Do gives the answer without waiting for the body, and
  // closing the body unread returns at once.
  const struct {
    const char* name;
    RawServer::Handler handler;
  } cases[] = {
      {"503, body stalls",
       [](RawServer::Connection& c) {
         if (c.Send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n{")) {
           c.Pause(seconds(120));
         }
       }},
      {"200, body stalls",
       [](RawServer::Connection& c) {
         if (c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nok")) c.Pause(seconds(120));
       }},
      {"500, endless body",
       [](RawServer::Connection& c) {
         if (!c.Send("HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n")) {
           return;
         }
         const std::string kChunk = "4000\r\n" + std::string(0x4000, 'e') + "\r\n";
         while (c.Send(kChunk)) {
         }
       }},
      {"200, body cut short",
       [](RawServer::Connection& c) {
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nok");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    HttpClient client(seconds(60));
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Do(Get(server.url() + "/x"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_GE(r->status, 200);
    r->body.Close();
    // Far below the client's limit and the server's stall: nothing waited.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
    EXPECT_LT(server.bytes_sent(), 64 * kMiB);
  }
}

TEST(HttpClientTest, BodyReadFailsWhenCutShortOrStoppedWhileStalled) {
  // Reading is where a broken body shows: the head has already decided the
  // status.
  RawServer cut([](RawServer::Connection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  });
  HttpClient client(seconds(60));
  auto r = client.Do(Get(cut.url() + "/x"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::string body;
  auto read = r->body.ReadUpTo(kMiB, body);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message().find("transfer closed"), std::string::npos)
      << read.error().message();
  EXPECT_EQ(body, "partial");

  RawServer stalled([](RawServer::Connection& c) {
    if (c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst")) c.Pause(seconds(120));
  });
  std::stop_source stop;
  HttpRequest request = Get(stalled.url() + "/x");
  request.context = Context(stop.get_token());
  auto answer = client.Do(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  auto first = answer->body.Next();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, "first");
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.request_stop();
  });
  auto next = answer->body.Next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message(), "context canceled");
  EXPECT_TRUE(next.error().Is(ErrorKind::kCancelled));
}

TEST(HttpClientTest, BodyIsHandedOverInBoundedPieces) {
  // However fast the peer sends, the client holds one piece of a body at a
  // time; the rest waits in the socket.
  constexpr std::size_t kSize = 4 * kMiB;
  LoopbackServer server;
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kSize, 'b'), "application/octet-stream");
  });
  ASSERT_OK(server.Start());
  HttpClient client(seconds(60));
  auto r = client.Do(Get(server.url() + "/big"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body.Length(), kSize);
  std::size_t total = 0;
  std::size_t largest = 0;
  for (;;) {
    auto piece = r->body.Next();
    ASSERT_TRUE(piece.has_value()) << piece.error().message();
    if (piece->empty()) break;
    EXPECT_EQ(piece->find_first_not_of('b'), std::string_view::npos);
    total += piece->size();
    largest = std::max(largest, piece->size());
  }
  EXPECT_EQ(total, kSize);
  EXPECT_LE(largest, 64 * 1024u);
}

// ---------------------------------------------------------------------------
// Time limits and cancellation

TEST(HttpClientTest, TimeLimits) {
  const struct {
    milliseconds client_timeout;
    std::optional<milliseconds> context_timeout;
    const char* want;
  } cases[] = {
      {milliseconds(0), milliseconds(300), "context deadline exceeded"},
      {seconds(20), milliseconds(300), "context deadline exceeded"},
      {milliseconds(300), std::nullopt, "client timeout exceeded (300ms)"},
      {milliseconds(300), seconds(20), "client timeout exceeded (300ms)"},
      {seconds(1), std::nullopt, "client timeout exceeded (1s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SilentListener listener;
    HttpClient client(c.client_timeout);
    HttpRequest request = Get(listener.url());
    if (c.context_timeout) request.context = Context().WithTimeout(*c.context_timeout);

    const auto start = std::chrono::steady_clock::now();
    auto r = Fetch(client, request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded));
    EXPECT_FALSE(r.error().Is(ErrorKind::kCancelled));
    EXPECT_TRUE(listener.HasConnection(milliseconds(0)));  // the request did go out
    EXPECT_LT(elapsed, seconds(15));
  }
}

TEST(HttpClientTest, StopFromAnotherThreadEndsHangingRequest) {
  SilentListener listener;
  LoopbackServer server;
  server.server().Get("/after", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fine", "text/plain");
  });
  ASSERT_OK(server.Start());
  HttpClient client(seconds(60));

  std::stop_source stop;
  std::atomic<bool> stop_sent{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::jthread stopper([&] {
    // Stop once the client has settled down to wait for the answer (curl's
    // early timers have fired), so that only the stop can wake it.
    if (!listener.AcceptRequest(seconds(30))) ADD_FAILURE() << "no request arrived";
    std::this_thread::sleep_for(seconds(1));
    stopped_at = std::chrono::steady_clock::now();
    stop_sent = true;
    stop.request_stop();
  });

  HttpRequest request = Get(listener.url());
  request.context = Context(stop.get_token());
  auto r = Fetch(client, request);
  const auto returned_at = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_TRUE(stop_sent);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled));
  EXPECT_LT(returned_at - stopped_at, seconds(2));

  // The client, with the same pooled handles, goes on working.
  for (int i = 0; i < 3; ++i) {
    auto after = Fetch(client, Get(server.url() + "/after"));
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_EQ(after->body, "fine");
  }
}

TEST(HttpClientTest, DoneContextSendsNothing) {
  std::stop_source cancelled;
  cancelled.request_stop();
  const struct {
    const char* name;
    Context context;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"cancelled", Context(cancelled.get_token()), ErrorKind::kCancelled, "context canceled"},
      {"past deadline", Context(std::stop_token(), Context::Clock::now() - milliseconds(1)),
       ErrorKind::kDeadlineExceeded, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentListener listener;
    HttpClient client;
    HttpRequest request = Get(listener.url());
    request.context = c.context;
    auto r = Fetch(client, request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().Is(c.kind));
    EXPECT_FALSE(listener.HasConnection(milliseconds(200)));
  }
}

// ---------------------------------------------------------------------------
// Redirects

TEST(HttpClientTest, RedirectFollowedWithFinalHeaders) {
  std::mutex mu;
  std::vector<std::string> auth_seen;
  LoopbackServer server;
  server.server().Get("/from", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Hop", "first");
    res.set_header("X-Only-First", "1");
    res.set_redirect("/to", 302);
  });
  server.server().Get("/to", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      auth_seen.push_back(req.get_header_value("Authorization"));
    }
    res.set_header("X-Hop", "final");
    res.set_header("X-Multi", "one");
    res.set_header("X-Multi", "two");
    res.set_content("arrived", "text/plain");
  });
  ASSERT_OK(server.Start());
  HttpClient client;

  HttpRequest request = Get(server.url() + "/from");
  request.headers.Set("Authorization", "Bearer tok");
  auto r = Fetch(client, request);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->headers.Get("X-Hop"), "final");
  EXPECT_FALSE(r->headers.Has("X-Only-First"));
  std::vector<std::string> multi;
  for (const auto& [k, v] : r->headers.entries()) {
    if (k == "X-Multi") multi.push_back(v);
  }
  EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
  // Same scheme, host and port: the header goes along.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(auth_seen, std::vector<std::string>{"Bearer tok"});
}

TEST(HttpClientTest, AuthorizationNotSentToAnotherHost) {
  // Another port on the same address counts as another host.
  std::mutex mu;
  std::vector<std::string> seen_by_other;
  LoopbackServer other;
  other.server().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    seen_by_other.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization")
                                                            : "<none>");
    res.set_content("landed", "text/plain");
  });
  ASSERT_OK(other.Start());
  LoopbackServer first;
  first.server().Get("/jump", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url() + "/landing", 302);
  });
  ASSERT_OK(first.Start());
  HttpClient client;

  HttpRequest request = Get(first.url() + "/jump");
  request.headers.Set("Authorization", "Bearer host-token");
  auto r = Fetch(client, request);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "landed");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen_by_other, std::vector<std::string>{"<none>"});
}

TEST(HttpClientTest, RedirectLimitAndSchemes) {
  LoopbackServer server;
  server.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("end", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1), 302);
    }
  });
  server.server().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1:1/file", 302);
  });
  server.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname", 302);
  });
  ASSERT_OK(server.Start());
  HttpClient client;

  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {server.url() + "/hop/10", true},  {server.url() + "/hop/11", false},
      {server.url() + "/to-ftp", false}, {server.url() + "/to-file", false},
      {"ftp://127.0.0.1:1/file", false}, {"file:///etc/hostname", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Fetch(client, Get(c.url));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? std::to_string(r->status) : r.error().message());
    if (r) {
      EXPECT_EQ(r->body, "end");
    } else {
      EXPECT_FALSE(r.error().message().empty());
      EXPECT_FALSE(r.error().Is(ErrorKind::kCancelled));
      EXPECT_FALSE(r.error().Is(ErrorKind::kDeadlineExceeded));
    }
  }
}

// ---------------------------------------------------------------------------
// Connections

TEST(HttpClientTest, KeepsConnectionAlive) {
  // Each first answer leaves its connection reusable: its body was read
  // whole, was empty, or had arrived whole with the head when it was closed
  // unread (the raw server writes head and body at once).
  std::mutex mu;
  std::vector<std::size_t> peers;  // the connection of each request
  RawServer server([&](RawServer::Connection& c) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        peers.push_back(c.number());
      }
      const std::string& request = c.request();
      std::string answer;
      if (request.find(" /missing ") != std::string::npos) {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'k');
      } else if (request.find(" /empty ") != std::string::npos) {
        answer = "HTTP/1.1 204 No Content\r\n\r\n";
      } else {
        answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'k');
      }
      if (!c.Send(answer) || !c.NextRequest()) return;
    }
  });

  const struct {
    const char* name;
    const char* method;
    const char* path;
    bool read;
  } cases[] = {
      {"body read", "GET", "/ok", true},
      {"body not wanted", "POST", "/ok", false},
      {"no body", "POST", "/empty", false},
      {"error status", "GET", "/missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client;
    {
      std::lock_guard<std::mutex> lock(mu);
      peers.clear();
    }
    HttpRequest first = Get(server.url() + c.path);
    first.method = c.method;
    if (c.read) {
      auto r1 = Fetch(client, first);
      ASSERT_TRUE(r1.has_value()) << r1.error().message();
    } else {
      auto r1 = client.Do(first);
      ASSERT_TRUE(r1.has_value()) << r1.error().message();
    }
    auto r2 = Fetch(client, Get(server.url() + "/ok"));
    ASSERT_TRUE(r2.has_value()) << r2.error().message();
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0], peers[1]);
  }
}

// The poll loop and the heartbeat overlap now and then, so the client holds
// two slots, each with connections of its own; a request must go back to the
// slot that holds a connection to its origin, or each overlap would cost a
// new connection (and TLS handshake) for the rest of the service's life.
TEST(HttpClientTest, RequestsUseTheSlotKeptAliveForTheirOrigin) {
  std::mutex mu;
  std::vector<std::pair<char, std::size_t>> seen;  // (server, connection) of each request
  bool hold_a = true;
  std::condition_variable released;
  auto serve = [&](char name) {
    return [&, name](RawServer::Connection& c) {
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mu);
          seen.emplace_back(name, c.number());
          released.wait(lock, [&] { return name != 'a' || !hold_a; });
        }
        if (!c.Send("HTTP/1.1 204 No Content\r\n\r\n") || !c.NextRequest()) return;
      }
    };
  };
  RawServer a(serve('a')), b(serve('b'));
  HttpClient client(seconds(30));
  auto post = [&](const RawServer& server) {
    HttpRequest req = Get(server.url() + "/hook");
    req.method = "POST";
    auto r = client.Do(req);
    return r.has_value() ? r->status : 0;
  };
  {
    // A request to b while one to a is under way takes a second slot.
    std::jthread held([&] { EXPECT_EQ(post(a), 204); });
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu);
      return !seen.empty();
    }));
    EXPECT_EQ(post(b), 204);
    {
      std::lock_guard<std::mutex> lock(mu);
      hold_a = false;
    }
    released.notify_all();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(post(b), 204);
    EXPECT_EQ(post(a), 204);
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 8u);
  for (const auto& [name, connection] : seen) {
    EXPECT_EQ(connection, (name == 'a' ? seen[0] : seen[1]).second) << name;
  }
}

TEST(HttpClientTest, ConcurrentUseFromSeveralThreads) {
  LoopbackServer server;
  server.server().Get(R"(/echo/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str(), "text/plain");
  });
  ASSERT_OK(server.Start());
  HttpClient client(seconds(30));

  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          const std::string id = std::to_string(t * 1000 + i);
          auto r = Fetch(client, Get(server.url() + "/echo/" + id));
          if (!r || r->status != 200 || r->body != id) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST(HttpClientTest, DefaultClientWorks) {
  LoopbackServer server;
  // The default client outlives the server and keeps its connection open;
  // a short keep-alive lets the server stop without waiting for it.
  server.server().set_keep_alive_timeout(1);
  server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("default", "text/plain");
  });
  ASSERT_OK(server.Start());
  EXPECT_EQ(&DefaultHttpClient(), &DefaultHttpClient());
  auto r = Fetch(DefaultHttpClient(), Get(server.url() + "/x"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "default");
}

// ---------------------------------------------------------------------------
// Errors

TEST(HttpClientTest, ErrorsKeepSecretsOut) {
  HttpClient client;
  const std::string port = std::to_string(UnusedPort());

  HttpRequest refused = Get("http://alice:hunter2pass@127.0.0.1:" + port + "/path?token=qtok");
  refused.headers.Set("Authorization", "Bearer s3cr3t-token");
  refused.headers.Set("X-Tesk-Signature", "sig-value-42");
  auto r = Fetch(client, refused);
  ASSERT_FALSE(r.has_value());
  const std::string& message = r.error().message();
  EXPECT_FALSE(message.empty());
  for (const char* secret : {"hunter2pass", "alice", "s3cr3t-token", "sig-value-42", "qtok"}) {
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }

  // A header value that would split the request is refused before sending.
  SilentListener listener;
  HttpRequest injected = Get(listener.url());
  injected.headers.Set("Authorization", "Bearer tok\r\nX-Injected: 1");
  auto bad = Fetch(client, injected);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().find("tok"), std::string::npos) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("Injected"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(listener.HasConnection(milliseconds(200)));
}

// ---------------------------------------------------------------------------
// TLS trust

using testing_support::ScopedEnv;

TEST(HttpClientTest, TrustsCertificatesFromEnvironment) {
  testing_support::TempDir dir;
  const auto ca = testing_support::MakeTlsTestCa(dir.path());
  ASSERT_OK(ca);
  const std::string hashed_dir = dir.path() + "/hashed";
  const std::string empty_dir = dir.path() + "/empty";
  ASSERT_EQ(mkdir(hashed_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(empty_dir.c_str(), 0700), 0);
  ASSERT_OK(testing_support::AddToHashedDirectory(ca->ca_file, hashed_dir));

  LoopbackServer server(ca->server);
  server.server().Get("/tls", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  ASSERT_OK(server.Start());
  const std::string url = server.url() + "/tls";

  const struct {
    const char* name;
    std::optional<std::string> cert_file, cert_dir;
    bool ok;
  } cases[] = {
      {"system store only", std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE", ca->ca_file, std::nullopt, true},
      {"SSL_CERT_DIR", std::nullopt, hashed_dir, true},
      {"SSL_CERT_DIR without the certificate", std::nullopt, empty_dir, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env_file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv env_dir("SSL_CERT_DIR", c.cert_dir);
    HttpClient client(seconds(30));
    auto r = Fetch(client, Get(url));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? r->body : r.error().message());
    if (r) {
      EXPECT_EQ(r->body, "secure");
    } else {
      EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace base
