/*
 * Runs fetchEvidence against a fake HTTP host that records the requests it gets and replies with
 * whatever answer the test has set. The tests follow the order of the method's own checks: the
 * reference and its decoded path, the base URL, then the status, content type and size of the
 * response. An accepted call is judged by the returned bytes or by the request target the host
 * recorded, a refused one by its error message. The last tests cover the token, cancellation and
 * the text of the errors, partly through fetchDetections as well.
 */
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "plugins/pelorin/internal/exporter/exporter.h"
#include "testing/gtest_support.h"
#include "testing/recording_server.h"

namespace exporter {
namespace {

using testing_support::ClosedURL;
using testing_support::OnlyRequest;
using testing_support::RecordedRequest;
using testing_support::RecordingServer;

// The two refusals come from different steps: this one when the reference does not parse or has a
// scheme or authority, kOutside when the decoded path misses the camera's prefix or the snapshot
// suffix. Both are compared whole, so rewording them in fetchEvidence means changing them here.
constexpr char kInvalid[] = "fetch evidence: invalid snapshot path";
constexpr char kOutside[] = "fetch evidence: snapshot path is outside the granted camera";

// GoogleTest builds a new fixture for each TEST_F, so changes to host_ and exporter_ last until
// the end of one test. Inside a table loop they carry over from case to case.
class FetchEvidence : public ::testing::Test {
 protected:
  FetchEvidence() {
    exporter_.TESKBaseURL = host_.url();
    exporter_.TESKToken = "tok-7f3a9c";
    exporter_.WebhookURL = "http://127.0.0.1:1/hook";
    exporter_.CameraID = "cam-7";
    // This answer passes the status, type and size checks, so a test has to change just the one
    // thing it is about. fetchEvidence does not look inside the body, so letters between the JPEG
    // start and end markers are enough.
    host_.Answer(200, "\xff\xd8jpeg\xff\xd9", "image/jpeg");
  }

  // "host:port" of the fake host, for references that name it.
  std::string Authority() const { return host_.url().substr(std::string("http://").size()); }

  // Declared before exporter_ and therefore destroyed after it, so the host outlives the exporter
  // that points to it.
  RecordingServer host_;
  Exporter exporter_;
};

TEST_F(FetchEvidence, OnlyTheGrantedCamerasSnapshotPaths) {
  struct Case {
    std::string ref;     // "{host}" stands for the fake host's host and port
    std::string target;  // the request target the host receives; empty: refused
    std::string error;   // for refused references
  };
  const std::string cam = "/api/plugin/detections/cam-7";
  // The path is decoded, cleared of dot segments, tested and then escaped again, so a target can
  // differ from its reference. "/41/%2e%2e/42/snapshot.jpg" decodes to "/41/../42/snapshot.jpg"
  // and is sent as "/42/snapshot.jpg". In "/snapshot.jpg" right after the camera, the prefix and
  // the suffix share one slash, which still satisfies both tests. An encoded "%5C" stays an
  // ordinary character within its segment, while a raw backslash already fails to parse.
  const Case cases[] = {
      // Accepted, and what is actually requested.
      {cam + "/42/snapshot.jpg", cam + "/42/snapshot.jpg", ""},
      {cam + "/snapshot.jpg", cam + "/snapshot.jpg", ""},
      {cam + "/42/snapshot.jpg?size=full", cam + "/42/snapshot.jpg?size=full", ""},
      {cam + "/42/snapshot.jpg?a=%2e%2e/x&b", cam + "/42/snapshot.jpg?a=%2e%2e/x&b", ""},
      {cam + "/41/../42/snapshot.jpg", cam + "/42/snapshot.jpg", ""},
      {cam + "/./42/./snapshot.jpg", cam + "/42/snapshot.jpg", ""},
      {cam + "/41/%2e%2e/42/snapshot.jpg", cam + "/42/snapshot.jpg", ""},
      {cam + "/41/%2E/snapshot.jpg", cam + "/41/snapshot.jpg", ""},
      {"/../" + cam.substr(1) + "/42/snapshot.jpg", cam + "/42/snapshot.jpg", ""},
      {cam + "/42/snapshot.jpg#frag", cam + "/42/snapshot.jpg", ""},
      {"/api/plugin/detections/cam%2D7/42/snapshot.jpg", cam + "/42/snapshot.jpg", ""},
      {cam + "/a%2fb/snapshot.jpg", cam + "/a/b/snapshot.jpg", ""},
      {cam + "/..%5C..%5Ccam-8/snapshot.jpg", cam + "/..%5C..%5Ccam-8/snapshot.jpg", ""},
      {cam + "/..;/snapshot.jpg", cam + "/..%3B/snapshot.jpg", ""},
      {cam + "/a%20b/snapshot.jpg", cam + "/a%20b/snapshot.jpg", ""},
      {cam + "//42/snapshot.jpg", cam + "//42/snapshot.jpg", ""},
      // Paths outside the camera's snapshots, however they are written.
      {"/api/plugin/detections/cam-7/../cam-8/42/snapshot.jpg", "", kOutside},
      {"/api/plugin/detections/cam-7/%2e%2e/cam-8/1/snapshot.jpg", "", kOutside},
      {"/api/plugin/detections/cam-7/%2E%2E/cam-8/1/snapshot.jpg", "", kOutside},
      {"/api/plugin/detections/cam-7/.%2e/cam-8/1/snapshot.jpg", "", kOutside},
      {"/api/plugin/detections/cam-7%2f..%2fcam-8/1/snapshot.jpg", "", kOutside},
      {"/api/plugin/detections/cam-7/x%2f..%2f..%2fcam-8/snapshot.jpg", "", kOutside},
      {"/api/plugin/detections/cam-7/42/../../cam-8/snapshot.jpg", "", kOutside},
      {"/api/plugin/detections/cam-70/42/snapshot.jpg", "", kOutside},
      {"/api/plugin/detections/CAM-7/42/snapshot.jpg", "", kOutside},
      {"/api/plugin/detections/cam-7/42/snapshot.png", "", kOutside},
      {"/api/plugin/detections/cam-7/42/snapshot.JPG", "", kOutside},
      {"/api/plugin/detections/cam-7/42/snapshot.jpg/..", "", kOutside},
      {"/api/plugin/detections/cam-7/42/snapshot.jpg%2f", "", kOutside},
      {"/api/plugin/detections/cam-7/42/snapshot.jpg%3Fx", "", kOutside},
      {"/api/plugin/detections/cam-7/42/snapshot.jpg%00", "", kOutside},
      {"/api/plugin/detections/cam-7", "", kOutside},
      {"/api/plugin/detections/cam-7/", "", kOutside},
      {"/gateway/api/plugin/detections/cam-7/42/snapshot.jpg", "", kOutside},
      {"api/plugin/detections/cam-7/42/snapshot.jpg", "", kOutside},
      {"?p=/api/plugin/detections/cam-7/snapshot.jpg", "", kOutside},
      {"", "", kOutside},
      // References that are no plain path on the host.
      {"http://{host}/api/plugin/detections/cam-7/42/snapshot.jpg", "", kInvalid},
      {"HTTP://{host}/api/plugin/detections/cam-7/42/snapshot.jpg", "", kInvalid},
      {"//{host}/api/plugin/detections/cam-7/42/snapshot.jpg", "", kInvalid},
      {"///api/plugin/detections/cam-7/42/snapshot.jpg", "", kInvalid},
      {"file:/api/plugin/detections/cam-7/42/snapshot.jpg", "", kInvalid},
      {"/api/plugin/detections/cam-7/..\\..\\cam-8/snapshot.jpg", "", kInvalid},
      {"/api/plugin/detections/cam-7/%zz/snapshot.jpg", "", kInvalid},
      {"/api/plugin/detections/cam-7/4 2/snapshot.jpg", "", kInvalid},
      {" /api/plugin/detections/cam-7/42/snapshot.jpg", "", kInvalid},
      {"/api/plugin/detections/cam-7/42/snapshot.jpg\n", "", kInvalid},
  };
  for (const Case& c : cases) {
    std::string ref = c.ref;
    // The host's port is known only at run time, so the placeholder, six characters long, is
    // filled in here.
    if (auto at = ref.find("{host}"); at != std::string::npos) ref.replace(at, 6, Authority());
    // Forgets the requests of earlier cases, so that the checks below see only this one. The
    // answer set in the constructor must survive this, since accepted cases still expect its body.
    host_.Clear();
    base::Result<std::string> jpeg = exporter_.fetchEvidence(base::Context(), ref);
    if (c.target.empty()) {
      ASSERT_FALSE(jpeg.has_value()) << ref;
      EXPECT_EQ(jpeg.error().message(), c.error) << ref;
      // A refusal has to come before anything is sent; the right error after a request would not
      // be enough.
      EXPECT_TRUE(host_.requests().empty()) << ref;
      continue;
    }
    ASSERT_TRUE(jpeg.has_value()) << ref << ": " << jpeg.error().message();
    EXPECT_EQ(*jpeg, "\xff\xd8jpeg\xff\xd9");
    RecordedRequest request = OnlyRequest(host_);
    EXPECT_EQ(request.method, "GET") << ref;
    // Compares what went over the wire: the path in its rewritten form, the query byte for byte as
    // given, and no fragment.
    EXPECT_EQ(request.target, c.target) << ref;
    // fetchEvidence sets no header on its request, so this shows that the token is added beneath
    // runtime().Do.
    EXPECT_EQ(request.Header("Authorization"), std::vector<std::string>{"Bearer tok-7f3a9c"});
  }
}

// The granted prefix holds the raw camera id and is compared with the decoded path, while the URL
// is built with the escaped id. For "a b/c", both "a%20b%2Fc" and "a%20b/c" decode to the same
// path, and both are sent as "a%20b%2Fc". With the id ".." the prefix would contain "/../", which
// no path still has once dot segments are removed, so such an id can never match.
TEST_F(FetchEvidence, CameraIdsWrittenAsInPagePaths) {
  struct Case {
    std::string camera;
    std::string ref;
    std::string target;  // empty: refused as outside
  };
  const Case cases[] = {
      {"a b/c", "/api/plugin/detections/a%20b%2Fc/42/snapshot.jpg",
       "/api/plugin/detections/a%20b%2Fc/42/snapshot.jpg"},
      {"a b/c", "/api/plugin/detections/a%20b/c/42/snapshot.jpg",
       "/api/plugin/detections/a%20b%2Fc/42/snapshot.jpg"},
      {"a b/c", "/api/plugin/detections/a%20b/42/snapshot.jpg", ""},
      {"a b/c", "/api/plugin/detections/a%20b%2Fc/../d/42/snapshot.jpg", ""},
      {"kamera-ü", "/api/plugin/detections/kamera-%C3%BC/snapshot.jpg",
       "/api/plugin/detections/kamera-%C3%BC/snapshot.jpg"},
      {"cam.7", "/api/plugin/detections/cam.7/1/snapshot.jpg",
       "/api/plugin/detections/cam.7/1/snapshot.jpg"},
      // Dot ids are no camera on the wire of a snapshot path: refused.
      {"..", "/api/plugin/detections/%2E%2E/42/snapshot.jpg", ""},
      {"..", "/api/plugin/detections/../42/snapshot.jpg", ""},
      {".", "/api/plugin/detections/%2E/42/snapshot.jpg", ""},
  };
  for (const Case& c : cases) {
    exporter_.CameraID = c.camera;
    host_.Clear();
    base::Result<std::string> jpeg = exporter_.fetchEvidence(base::Context(), c.ref);
    if (c.target.empty()) {
      ASSERT_FALSE(jpeg.has_value()) << c.camera << " " << c.ref;
      EXPECT_EQ(jpeg.error().message(), kOutside);
      continue;
    }
    ASSERT_TRUE(jpeg.has_value()) << c.camera << " " << c.ref << ": " << jpeg.error().message();
    EXPECT_EQ(OnlyRequest(host_).target, c.target);
    // The page path of the same camera is the prefix of the snapshot path.
    base::Result<std::string> page = exporter_.detectionsURL(Cursor{}, 1);
    ASSERT_TRUE(page.has_value());
    // Cuts the path out of the page URL, between the base and the "?". For "cam.7", with a base of
    // 21 characters, the "?" is at 49 and the 28 characters from 21 on are the path.
    std::string page_path = page->substr(host_.url().size(), page->find('?') - host_.url().size());
    // The added slash makes the match end at a whole segment; without it "cam-7" would also count
    // as a prefix of "cam-70".
    EXPECT_TRUE(c.target.starts_with(page_path + "/")) << page_path << " " << c.target;
  }
}

// fetchEvidence takes only the origin from the parsed base URL, because the snapshot path is
// already absolute on the host. detectionsURL differs: it keeps the base's path and query.
TEST_F(FetchEvidence, BasePathAndQueryAreNotUsed) {
  exporter_.TESKBaseURL = host_.url() + "/gateway//?site=2";
  base::Result<std::string> jpeg =
      exporter_.fetchEvidence(base::Context(), "/api/plugin/detections/cam-7/42/snapshot.jpg");
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message();
  EXPECT_EQ(OnlyRequest(host_).target, "/api/plugin/detections/cam-7/42/snapshot.jpg");
}

// Pins the order of two checks. The first path is granted, so the call gets as far as parsing the
// base URL; the second is refused for its path although the base is just as bad.
TEST_F(FetchEvidence, BadBaseURLIsReportedAfterThePathTest) {
  exporter_.TESKBaseURL = "http://[bad";
  base::Result<std::string> jpeg =
      exporter_.fetchEvidence(base::Context(), "/api/plugin/detections/cam-7/42/snapshot.jpg");
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_TRUE(jpeg.error().message().starts_with("parse tesk_base_url: "))
      << jpeg.error().message();
  jpeg = exporter_.fetchEvidence(base::Context(), "/api/plugin/detections/cam-8/42/snapshot.jpg");
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_EQ(jpeg.error().message(), kOutside);
}

// The check is a case-sensitive comparison of the first bytes, so parameters after "image/jpeg"
// pass and "IMAGE/JPEG" does not. In the quoted message a quote or backslash gains a backslash,
// the valid UTF-8 pair stays as it is, and the lone last byte is written out as the four
// characters \xff.
TEST_F(FetchEvidence, ContentTypeMustBeginWithImageJpeg) {
  struct Case {
    std::string content_type;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"image/jpeg", ""},
      {"image/jpeg; charset=binary", ""},
      {"image/jpeg;q=1", ""},
      {"image/jpg", R"(fetch evidence: unexpected content type "image/jpg")"},
      {"IMAGE/JPEG", R"(fetch evidence: unexpected content type "IMAGE/JPEG")"},
      {"Image/jpeg", R"(fetch evidence: unexpected content type "Image/jpeg")"},
      {"image/png", R"(fetch evidence: unexpected content type "image/png")"},
      {"text/html; q=\"1\"\\", R"(fetch evidence: unexpected content type "text/html; q=\"1\"\\")"},
      {"image/\xc3\xa9\xff", R"(fetch evidence: unexpected content type "image/)"
                             "\xc3\xa9"
                             R"(\xff")"},
  };
  for (const Case& c : cases) {
    host_.Answer(200, "JPEG", c.content_type);
    base::Result<std::string> jpeg =
        exporter_.fetchEvidence(base::Context(), "/api/plugin/detections/cam-7/42/snapshot.jpg");
    if (c.error.empty()) {
      ASSERT_TRUE(jpeg.has_value()) << c.content_type << ": " << jpeg.error().message();
      EXPECT_EQ(*jpeg, "JPEG");
      continue;
    }
    ASSERT_FALSE(jpeg.has_value()) << c.content_type;
    EXPECT_EQ(jpeg.error().message(), c.error);
  }
}

// The type is checked before the size, so the empty body is not what gets reported.
TEST_F(FetchEvidence, MissingContentTypeFails) {
  host_.Answer(200);  // an empty body, sent without Content-Type
  base::Result<std::string> jpeg =
      exporter_.fetchEvidence(base::Context(), "/api/plugin/detections/cam-7/42/snapshot.jpg");
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_EQ(jpeg.error().message(), R"(fetch evidence: unexpected content type "")");
}

TEST_F(FetchEvidence, StatusOutsideTwoHundredsFails) {
  for (int status : {404, 403, 500, 304}) {
    // A 304 response has no body in HTTP, so it is given none here.
    host_.Answer(status, status == 304 ? "" : "\xff\xd8jpeg", "image/jpeg");
    base::Result<std::string> jpeg =
        exporter_.fetchEvidence(base::Context(), "/api/plugin/detections/cam-7/42/snapshot.jpg");
    ASSERT_FALSE(jpeg.has_value()) << status;
    EXPECT_EQ(jpeg.error().message(), "fetch evidence: HTTP " + std::to_string(status));
    // The status error is made fresh rather than wrapped around another, so its chain ends at
    // once.
    EXPECT_EQ(jpeg.error().cause(), nullptr);
  }
}

// fetchEvidence reads up to one byte past the limit, which is how a body of maxEvidenceBytes + 1
// is told from one that just fits. The larger sizes cover bodies that go on beyond that read.
TEST_F(FetchEvidence, SizeFromOneByteToEightMiB) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  const Case cases[] = {
      {0, false},
      {1, true},
      {maxEvidenceBytes, true},
      {maxEvidenceBytes + 1, false},
      {maxEvidenceBytes + 2, false},
      {maxEvidenceBytes + maxEvidenceBytes / 2, false},
  };
  for (const Case& c : cases) {
    std::string body(c.size, 'j');
    // A distinct last byte makes a lost or shifted end show up in the comparison. back() on an
    // empty string is undefined, hence the guard.
    if (!body.empty()) body.back() = 'z';
    host_.Answer(200, body, "image/jpeg");
    base::Result<std::string> jpeg =
        exporter_.fetchEvidence(base::Context(), "/api/plugin/detections/cam-7/42/snapshot.jpg");
    if (c.ok) {
      ASSERT_TRUE(jpeg.has_value()) << c.size << ": " << jpeg.error().message();
      // Comparing inside EXPECT_TRUE keeps a failure from printing both bodies, which EXPECT_EQ
      // would do.
      EXPECT_TRUE(*jpeg == body) << c.size;
      continue;
    }
    ASSERT_FALSE(jpeg.has_value()) << c.size;
    EXPECT_EQ(jpeg.error().message(), "fetch evidence: invalid JPEG size") << c.size;
  }
}

// A token of only blanks counts as none: the request still goes out, without the header rather
// than with an empty bearer value.
TEST_F(FetchEvidence, BlankTokenSendsNoAuthorization) {
  exporter_.TESKToken = " ";
  base::Result<std::string> jpeg =
      exporter_.fetchEvidence(base::Context(), "/api/plugin/detections/cam-7/42/snapshot.jpg");
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message();
  EXPECT_TRUE(OnlyRequest(host_).Header("Authorization").empty());
}

TEST_F(FetchEvidence, StopCancelsTheRequest) {
  host_.Hold();
  std::stop_source stop;
  // fetchEvidence blocks this thread while the host holds its answer, so the stop must come from
  // another one. Waiting for the request first means that a call in progress is cancelled, not one
  // that has yet to start.
  std::thread stopper([&] {
    if (host_.WaitForRequest()) stop.request_stop();
  });
  base::Result<std::string> jpeg = exporter_.fetchEvidence(
      base::Context(stop.get_token()), "/api/plugin/detections/cam-7/42/snapshot.jpg");
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable std::thread ends the program.
  stopper.join();
  ASSERT_FALSE(jpeg.has_value());
  // The kind must still be found after the error was wrapped with the "fetch evidence" prefix.
  EXPECT_TRUE(jpeg.error().Is(base::ErrorKind::kCancelled)) << jpeg.error().message();
  EXPECT_TRUE(jpeg.error().message().starts_with("fetch evidence: ")) << jpeg.error().message();
}

// Every failure of a host request, described by its error chain, with the
// token nowhere in it.
TEST_F(FetchEvidence, ErrorsNeverCarryTheToken) {
  const std::string token = exporter_.TESKToken;
  std::vector<base::Error> errors;
  // Generic because the two fetch methods return different result types. A success adds nothing,
  // which the count below would reveal.
  auto collect = [&errors](const auto& result) {
    if (!result.has_value()) errors.push_back(result.error());
  };
  const std::string path = "/api/plugin/detections/cam-7/42/snapshot.jpg";

  collect(exporter_.fetchEvidence(base::Context(), "http://" + Authority() + path));
  // Puts the token itself into a refused path, so the test fails if the refusal ever repeats the
  // path it was given.
  collect(exporter_.fetchEvidence(base::Context(),
                                  "/api/plugin/detections/" + token + "/snapshot.jpg"));
  host_.Answer(401, "denied", "text/plain");
  collect(exporter_.fetchEvidence(base::Context(), path));
  collect(exporter_.fetchDetections(base::Context(), Cursor{}, 100));
  // One answer, two different failures: the snapshot is refused for its content type, the page
  // because its body is not JSON.
  host_.Answer(200, "<html>", "text/plain");
  collect(exporter_.fetchEvidence(base::Context(), path));
  collect(exporter_.fetchDetections(base::Context(), Cursor{}, 100));
  host_.Answer(200, "", "image/jpeg");
  collect(exporter_.fetchEvidence(base::Context(), path));
  exporter_.TESKBaseURL = ClosedURL();
  collect(exporter_.fetchEvidence(base::Context(), path));
  collect(exporter_.fetchDetections(base::Context(), Cursor{}, 100));

  // All nine calls must have failed; otherwise the loop would pass without having looked at every
  // kind of error.
  ASSERT_EQ(errors.size(), 9u);
  for (const base::Error& err : errors) {
    // Each link is searched separately, so a token in a cause is found even if the outer message
    // does not repeat it.
    for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
      EXPECT_EQ(e->message().find(token), std::string::npos) << e->message();
    }
  }
}

}  // namespace
}  // namespace exporter
