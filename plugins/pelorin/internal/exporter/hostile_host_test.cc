// Page and snapshot fetches against a host that misbehaves: bodies that never
// end, connections cut mid-body, redirects away from the host or away from
// HTTP, and certificates the trust store does not vouch for.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "plugins/pelorin/internal/exporter/exporter.h"
#include "testing/gtest_support.h"
#include "testing/peak_memory.h"
#include "testing/raw_server.h"
#include "testing/recording_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"

namespace exporter {
namespace {

using testing_support::OnlyRequest;
using testing_support::RecordingServer;

using std::chrono::seconds;
using testing_support::RawServer;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr char kSnapshotPath[] = "/api/plugin/detections/cam-7/42/snapshot.jpg";

Exporter ExporterFor(const std::string& base_url, const base::HttpClient* client) {
  Exporter ex;
  ex.Client = client;
  ex.TESKBaseURL = base_url;
  ex.TESKToken = "tok-9d2e";
  ex.WebhookURL = "http://127.0.0.1:1/hook";
  ex.CameraID = "cam-7";
  return ex;
}

// A 200 head without length or chunks, then `first` once and `unit` until
// the client goes away.
RawServer::Handler Endless(std::string content_type, std::string first, std::string unit) {
  return [=](RawServer::Connection& c) {
    if (!c.Send("HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
                "\r\nConnection: close\r\n\r\n" + first)) {
      return;
    }
    while (c.Send(unit)) {
    }
  };
}

// Peak resident growth while `run` runs. Without a way to reset the peak the
// growth cannot be told and reads 0.
template <typename F>
std::size_t PeakGrowth(F run) {
  if (!testing_support::ResetPeakResident()) return 0;
  const std::size_t before = testing_support::PeakResidentBytes();
  run();
  const std::size_t after = testing_support::PeakResidentBytes();
  return after > before ? after - before : 0;
}

// How far a hostile page may raise the peak: the budget the service has for
// its largest answer. The page is read in pieces, so the input itself is
// never held whole; what is held is what it decodes to.
constexpr std::size_t kPageGrowthBound = 24 * kMiB;

// A 200 answer whose body is `body`, with its length.
RawServer::Handler Page(std::string body) {
  return [body = std::move(body)](RawServer::Connection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  };
}

// `unit` repeated to `size` bytes.
std::string Repeat(const std::string& unit, std::size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

TEST(HostileHost, HostilePagesStayWithinTheMemoryBudget) {
  SKIP_UNLESS_RESIDENT_SIZE_IS_MEANINGFUL();
  const std::size_t n = kMaxDetectionPageBytes;
  const struct {
    const char* name;
    RawServer::Handler handler;
    bool ok;
  } cases[] = {
      // Cut by the page limit: the value never closes within it.
      {"endless spaces after the bracket",
       Endless("application/json", "[", std::string(65536, ' ')), false},
      {"endless line feeds after the bracket",
       Endless("application/json", "[", std::string(65536, '\n')), false},
      {"endless tabs after the bracket", Endless("application/json", "[", std::string(65536, '\t')),
       false},
      {"endless small records", Endless("application/json", "[", Repeat("{},", 65536)), false},
      {"endless records with fields",
       Endless("application/json", "[",
               Repeat(R"({"id":"1","label":"person","time_ms":5},)", 65536)),
       false},
      {"endless string", Endless("application/json", R"([{"label":")", std::string(65536, 'a')),
       false},
      {"endless number", Endless("application/json", R"([{"time_ms":1)", std::string(65536, '0')),
       false},
      {"endless nesting", Endless("application/json", R"([{"x":)", std::string(65536, '[')), false},
      {"endless invalid UTF-8",
       Endless("application/json", R"([{"label":")", std::string(65536, '\xff')), false},
      // Whole pages just under the limit.
      {"one 4 MiB label", Page(R"([{"label":")" + std::string(n - 20, 'a') + R"("}])"), true},
      {"deep nesting under an ignored key",
       Page(R"([{"id":"1","x":)" + std::string(n / 2 - 16, '[') + std::string(n / 2 - 16, ']') +
            "}]"),
       true},
      {"10000 small records", Page("[" + Repeat("{},", 29997) + "{}]"), true},
      {"10000 records with long fields",
       Page("[" +
            Repeat(R"({"id":"12345","label":")" + std::string(360, 'p') + R"(","source":"edge"},)",
                   n - 1000) +
            "{}]"),
       false},
      {"a long run of numbers",
       Page(R"([{"id":"1","x":[)" + Repeat("123456789.5e-3,", n - 100) + "0]}]"), true},
      {"invalid UTF-8 in every text",
       Page("[" +
            Repeat(R"({"id":")" + std::string(60, '\xfe') + R"(","label":")" +
                       std::string(300, '\xff') + R"("},)",
                   n - 1000) +
            "{}]"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer host(c.handler);
    base::HttpClient client(seconds(60));
    const Exporter ex = ExporterFor(host.url(), &client);
    base::Result<std::vector<Detection>> page;
    const std::size_t growth =
        PeakGrowth([&] { page = ex.fetchDetections(base::Context(), Cursor{}, 100); });
    EXPECT_EQ(page.has_value(), c.ok) << (page ? std::string() : page.error().message());
    if (!page) {
      EXPECT_TRUE(page.error().message().starts_with("decode detections: "))
          << page.error().message();
      // The log carries this message: it stays a line, whatever the host sent.
      EXPECT_LT(page.error().message().size(), 512u) << page.error().message().substr(0, 512);
    }
    EXPECT_LT(growth, kPageGrowthBound) << growth / kMiB << " MiB";
    std::printf("  %-40s peak growth %5.1f MiB\n", c.name, static_cast<double>(growth) / kMiB);
    EXPECT_LT(host.bytes_sent(), 64 * kMiB);
  }
}

TEST(HostileHost, EndlessSnapshotEndsAtTheLimitWithBoundedMemory) {
  RawServer host(Endless("image/jpeg", "\xff\xd8", std::string(64 * 1024, 'j')));
  base::HttpClient client(seconds(60));
  const Exporter ex = ExporterFor(host.url(), &client);
  base::Result<std::string> jpeg;
  const std::size_t growth =
      PeakGrowth([&] { jpeg = ex.fetchEvidence(base::Context(), kSnapshotPath); });
  ASSERT_FALSE(jpeg.has_value()) << jpeg->size() << " bytes";
  EXPECT_EQ(jpeg.error().message(), "fetch evidence: invalid JPEG size");
  // The 8 MiB limit and the string growing to it.
  if (testing_support::kResidentSizeIsMeaningful) {
    EXPECT_LT(growth, 40 * kMiB) << growth / kMiB << " MiB";
  }
  EXPECT_LT(host.bytes_sent(), 64 * kMiB);
}

TEST(HostileHost, StatusDecidesFirstAndACompleteValueIsUsedAtOnce) {
  // Each answer sends its head and part of its body, then either stalls far
  // beyond the client's limit or closes the connection.
  const std::string json_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::string jpeg_head = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n";
  const std::string detection = R"({"id":"42","time_ms":1500,"label":"person","confidence":0.9,)"
                                R"("snapshot_url":"/api/plugin/detections/cam-7/42/snapshot.jpg"})";
  const struct {
    const char* name;
    bool snapshot;
    std::string answer;
    bool stall;                // else the connection closes
    const char* error_prefix;  // nullptr: accepted
    std::size_t detections;    // on a page accepted
  } cases[] = {
      {"page refused, body stalls", false,
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000\r\n\r\n{\"error\":", true,
       "fetch detections: HTTP 503", 0},
      {"page complete, body stalls", false,
       json_head + "Content-Length: 1000\r\n\r\n[" + detection + "] ", true, nullptr, 1},
      {"page complete, body short of its length", false,
       json_head + "Content-Length: 1000\r\n\r\n[]", false, nullptr, 0},
      {"page complete, chunk stalls", false,
       json_head + "Transfer-Encoding: chunked\r\n\r\n400\r\n[" + detection + "]", true, nullptr,
       1},
      {"page complete, cut inside a chunk", false,
       json_head + "Transfer-Encoding: chunked\r\n\r\n40\r\n[]", false, nullptr, 0},
      {"page cut before its value ends", false,
       json_head + "Content-Length: 1000\r\n\r\n[" + detection, false,
       "decode detections: transfer closed", 0},
      {"snapshot refused, body stalls", true,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\nnot", true,
       "fetch evidence: HTTP 404", 0},
      {"snapshot of another type, body stalls", true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n<", true,
       "fetch evidence: unexpected content type \"text/html\"", 0},
      {"snapshot short of its length", true,
       jpeg_head + "Content-Length: 5000\r\n\r\n\xff\xd8" + std::string(1000, 'j'), false,
       "read evidence: transfer closed", 0},
      {"snapshot cut inside a chunk", true,
       jpeg_head + "Transfer-Encoding: chunked\r\n\r\n1000\r\n\xff\xd8" + std::string(1000, 'j'),
       false, "read evidence: transfer closed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer host([&c](RawServer::Connection& conn) {
      if (conn.Send(c.answer) && c.stall) conn.Pause(seconds(300));
    });
    base::HttpClient client(seconds(120));
    const Exporter ex = ExporterFor(host.url(), &client);
    const auto start = std::chrono::steady_clock::now();
    std::optional<base::Error> err;
    std::size_t got = 0;
    if (c.snapshot) {
      auto jpeg = ex.fetchEvidence(base::Context(), kSnapshotPath);
      if (!jpeg) err = jpeg.error();
    } else {
      auto page = ex.fetchDetections(base::Context(), Cursor{}, 100);
      if (!page) err = page.error();
      if (page) got = page->size();
    }
    // Far below the client's limit: nothing waited for the rest of a body.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(60));
    if (c.error_prefix == nullptr) {
      EXPECT_FALSE(err.has_value()) << err->message();
      EXPECT_EQ(got, c.detections);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->message().starts_with(c.error_prefix)) << err->message();
    }
  }
}

// A redirect can send a host request anywhere; the token and the base URL's
// credentials stay with the host, and only http and https are followed.
TEST(HostileHost, RedirectsKeepCredentialsHomeAndStayOnHttp) {
  RecordingServer other;
  std::string location;  // set per case before the request
  testing_support::LoopbackServer host;
  host.server().Get("[\\s\\S]*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(location, 302);
  });
  host.server().set_keep_alive_max_count(1);
  ASSERT_OK(host.Start());
  const std::string userinfo_base =
      "http://hostuser:pw-8c1f@127.0.0.1:" + std::to_string(host.port());

  const struct {
    const char* name;
    bool snapshot;
    std::string base;   // empty: the host's plain URL
    std::string token;  // the exporter's token
    std::string to;     // where the host redirects; "{other}" is the other server
    bool followed;      // the other server receives the request and its answer counts
  } cases[] = {
      {"page, token", false, "", "tok-9d2e", "{other}/p", true},
      {"snapshot, token", true, "", "tok-9d2e", "{other}/s.jpg", true},
      {"page, URL credentials", false, userinfo_base, "", "{other}/p", true},
      {"snapshot, URL credentials", true, userinfo_base, "", "{other}/s.jpg", true},
      {"page to ftp", false, "", "tok-9d2e", "ftp://127.0.0.1:1/page", false},
      {"page to file", false, "", "tok-9d2e", "file:///etc/hostname", false},
      {"snapshot to file", true, "", "tok-9d2e", "file:///etc/hostname", false},
      {"snapshot to gopher", true, "", "tok-9d2e", "gopher://127.0.0.1:1/x", false},
      {"page to dict", false, "", "tok-9d2e", "dict://127.0.0.1:1/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    other.Clear();
    other.Answer(200, c.snapshot ? "\xff\xd8jpeg" : R"([{"id":"5"}])",
                 c.snapshot ? "image/jpeg" : "application/json");
    location = c.to;
    if (location.starts_with("{other}")) location.replace(0, 7, other.url());
    base::HttpClient client(seconds(30));
    Exporter ex = ExporterFor(c.base.empty() ? host.url() : c.base, &client);
    ex.TESKToken = c.token;
    std::optional<base::Error> err;
    if (c.snapshot) {
      auto jpeg = ex.fetchEvidence(base::Context(), kSnapshotPath);
      if (!jpeg) err = jpeg.error();
    } else {
      auto page = ex.fetchDetections(base::Context(), Cursor{}, 100);
      if (!page) err = page.error();
    }
    if (c.followed) {
      ASSERT_FALSE(err.has_value()) << err->message();
      const auto request = OnlyRequest(other);
      EXPECT_TRUE(request.Header("Authorization").empty()) << request.Header("Authorization")[0];
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(
          err->message().starts_with(c.snapshot ? "fetch evidence: " : "fetch detections: "))
          << err->message();
      EXPECT_TRUE(other.requests().empty());
    }
  }
}

TEST(HostileHost, UnknownCertificateIsRefusedUntilItsCaIsTrusted) {
  testing_support::TempDir dir;
  const auto ca = testing_support::MakeTlsTestCa(dir.path());
  ASSERT_OK(ca);
  testing_support::LoopbackServer host(ca->server);
  host.server().Get("/api/plugin/detections/cam-7",
                    [](const httplib::Request&, httplib::Response& res) {
                      res.set_content(R"([{"id":"1","label":"person"}])", "application/json");
                    });
  host.server().Get(kSnapshotPath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("\xff\xd8jpeg", "image/jpeg");
  });
  ASSERT_OK(host.Start());

  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "CA trusted" : "CA unknown");
    testing_support::ScopedEnv file("SSL_CERT_FILE",
                                    trusted ? std::optional(ca->ca_file) : std::nullopt);
    testing_support::ScopedEnv cert_dir("SSL_CERT_DIR", std::nullopt);
    base::HttpClient client(seconds(30));
    const Exporter ex = ExporterFor(host.url(), &client);
    auto page = ex.fetchDetections(base::Context(), Cursor{}, 100);
    auto jpeg = ex.fetchEvidence(base::Context(), kSnapshotPath);
    if (trusted) {
      ASSERT_TRUE(page.has_value()) << page.error().message();
      EXPECT_EQ(page->size(), 1u);
      ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message();
      EXPECT_EQ(*jpeg, "\xff\xd8jpeg");
    } else {
      ASSERT_FALSE(page.has_value());
      EXPECT_TRUE(page.error().message().starts_with("fetch detections: SSL certificate problem"))
          << page.error().message();
      ASSERT_FALSE(jpeg.has_value());
      EXPECT_TRUE(jpeg.error().message().starts_with("fetch evidence: SSL certificate problem"))
          << jpeg.error().message();
    }
  }
}

}  // namespace
}  // namespace exporter
